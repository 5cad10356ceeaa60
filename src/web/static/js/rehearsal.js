// The test page's rehearsal, shared by the account screen and the first-run
// checklist: sends the test push, then waits for its Acknowledge button to
// come back and says how long the phone took.
import { api } from "./api.js";
import { h } from "./ui.js";

// The line the rehearsal writes to. Keep one per screen across redraws: the
// wait stops when its line leaves the document.
export const rehearsalLine = () => h("p", { class: "rehearsal", role: "status", hidden: true });

export async function sendTestPush(line) {
  const sent = await api.testNotify();
  if (sent && sent.id) awaitAcknowledge(sent.id, line);
}

// Stops when the line leaves the screen, or another test page takes it over,
// and after ten minutes.
const REHEARSAL_POLL = 2000;
const REHEARSAL_WAIT = 10 * 60 * 1000;
function awaitAcknowledge(testID, line) {
  const until = Date.now() + REHEARSAL_WAIT;
  line.hidden = false;
  line.textContent = "Waiting for your phone: press Acknowledge on the test push.";
  line.dataset.test = String(testID);
  const check = async () => {
    if (!line.isConnected || line.dataset.test !== String(testID)) return;
    try {
      const t = await api.testPage(testID);
      if (t.acknowledged_at) {
        line.textContent = `Your phone acknowledged in ${t.acknowledged_after_seconds} s`;
        return;
      }
    } catch {
      /* the next look may reach the server */
    }
    if (Date.now() > until) line.textContent = "Your phone has not acknowledged the test push.";
    else setTimeout(check, REHEARSAL_POLL);
  };
  setTimeout(check, REHEARSAL_POLL);
}
