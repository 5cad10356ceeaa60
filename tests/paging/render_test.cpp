// Pages as ntfy messages: the JSON record, titles, priorities and tags,
// durations and shortening.
#include "paging/render.h"

#include <gtest/gtest.h>

namespace mirvak::paging {
namespace {

using namespace std::chrono_literals;

// Severity and assignee stay unset unless a test fills them in. The trigger time is fixed and the
// current time is passed to the renderer, so no result depends on the clock.
incidents::Incident incident(std::string title, incidents::LabelMap labels = {}) {
  incidents::Incident in;
  in.ID = 42;
  in.Title = std::move(title);
  // Labels are present even when the map is empty, which is a different state from having none at
  // all, tested through reset() further down.
  in.GroupLabels = std::move(labels);
  in.TriggeredAt = 1'000'000;
  return in;
}

NotifyConfig withPublicURL(std::string url) {
  NotifyConfig nc;
  nc.PublicURL = std::move(url);
  return nc;
}

TEST(Render, MessageJSONLeavesOutEmptyKeysAndKeepsItsOrder) {
  ntfyMessage bare;
  bare.Topic = "ops";
  // The message is written even when empty, while the other keys disappear.
  EXPECT_EQ(bare.encode(), R"({"topic":"ops","message":""})");

  ntfyMessage full;
  full.Topic = "ops";
  full.Title = "t";
  full.Message = "m";
  full.Priority = 5;
  full.Tags = {"rotating_light"};
  full.Click = "https://x/incidents/1";
  // The second action has an empty method and a false clear flag, and both are left out of its
  // JSON, whereas the first writes both.
  full.Actions = {{"http", "Acknowledge", "https://x/api/notify/ack/abc", "POST", true},
                  {"view", "Open", "https://x", "", false}};
  // Compared as text and not as parsed JSON, because the order of the keys is part of what is
  // tested.
  EXPECT_EQ(full.encode(), R"({"topic":"ops","title":"t","message":"m","priority":5,"tags":["rotating_light"],)"
                           R"("click":"https://x/incidents/1","actions":[{"action":"http","label":"Acknowledge",)"
                           R"("url":"https://x/api/notify/ack/abc","method":"POST","clear":true},)"
                           R"({"action":"view","label":"Open","url":"https://x"}]})");
}

TEST(Render, WorkedExample) {
  incidents::Incident in = incident("HighCPU (cluster=prod, instance=a)", {{"cluster", "prod"}});
  in.Severity = "critical";
  in.AssignedToUser = "alice";
  // The public URL ends in a slash, yet the link has a single one before "incidents". The 30
  // seconds since the trigger don't appear, since a triggered page doesn't say how long the
  // incident has been open.
  const ntfyMessage m = renderNotification("alice-topic", "triggered", 2, in, withPublicURL("https://pager.example/"),
                                           in.TriggeredAt + 30);
  EXPECT_EQ(m.Topic, "alice-topic");
  // The cluster moves from the label list to the front and isn't repeated.
  EXPECT_EQ(m.Title, "[prod] HighCPU (instance=a)");
  EXPECT_EQ(m.Message, "2 alerts firing \u00b7 severity critical \u00b7 on call: alice");
  EXPECT_EQ(m.Priority, 5);
  EXPECT_EQ(m.Tags, std::vector<std::string>{"rotating_light"});
  EXPECT_EQ(m.Click, "https://pager.example/incidents/42");
  EXPECT_TRUE(m.Actions.empty());
}

TEST(Render, KindsSeveritiesAndLinks) {
  struct Case {
    std::string kind;
    // An absent severity and an empty one both leave that part out of the message and give
    // priority 3 with the bell. Upper and lower case don't matter for the priority, but the text
    // is shown as written. Spaces are not trimmed, so " critical" counts as unknown.
    std::optional<std::string> severity;
    // Absent and empty both leave out the "on call" part.
    std::optional<std::string> assignee;
    // Just 1 takes the singular; 0 and 3 take "alerts". A resolved notice ignores the number and
    // says that all stopped, even with 3 passed in.
    int64_t firing;
    int64_t elapsed;  // seconds since the incident triggered
    // Two trailing slashes still give one slash in the link, although withoutTrailingSlash() takes
    // off just one per call. With no public URL there is no link.
    std::string publicURL;
    std::string title, message;
    // Resolved notices have priority 2 whatever the severity, so that of a critical incident is no
    // louder than that of an info one.
    int64_t priority;
    std::string tag;
    std::string click;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"triggered", "info", std::nullopt, 1, 5, "", "Disk", "1 alert firing \u00b7 severity info", 2,
       "information_source", ""},
      {"resolved", "info", "bob", 0, 3660, "https://p", "Resolved: Disk", "All alerts stopped firing after 1h1m", 2,
       "white_check_mark", "https://p/incidents/42"},
      {"resolved", "critical", std::nullopt, 3, 30, "", "Resolved: Disk",
       "All alerts stopped firing after less than a minute", 2, "white_check_mark", ""},
      {"reminder", "warning", "bob", 0, 5400, "https://p//", "Still unacknowledged: Disk",
       "0 alerts firing \u00b7 severity warning \u00b7 on call: bob \u00b7 open 1h30m", 3, "warning",
       "https://p/incidents/42"},
      {"escalated", "page", std::nullopt, 3, 0, "", "Disk", "3 alerts firing \u00b7 severity page", 3, "bell", ""},
      {"escalated", std::nullopt, "", 1, 0, "", "Disk", "1 alert firing", 3, "bell", ""},
      {"triggered", "", std::nullopt, 2, 0, "", "Disk", "2 alerts firing", 3, "bell", ""},
      {"triggered", "Critical", std::nullopt, 2, 0, "", "Disk", "2 alerts firing \u00b7 severity Critical", 5,
       "rotating_light", ""},
      {"triggered", "ERROR", std::nullopt, 2, 0, "", "Disk", "2 alerts firing \u00b7 severity ERROR", 4, "red_circle",
       ""},
      {"triggered", " critical", std::nullopt, 2, 0, "", "Disk", "2 alerts firing \u00b7 severity  critical", 3,
       "bell", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    incidents::Incident in = incident("Disk");
    in.Severity = c.severity;
    in.AssignedToUser = c.assignee;
    // The elapsed seconds are added to the trigger time to make the current time: 3660 reads as
    // 1h1m and 5400 as 1h30m.
    const ntfyMessage m =
        renderNotification("t", c.kind, c.firing, in, withPublicURL(c.publicURL), in.TriggeredAt + c.elapsed);
    SCOPED_TRACE(c.kind + " " + c.severity.value_or("(none)"));
    EXPECT_EQ(m.Title, c.title);
    EXPECT_EQ(m.Message, c.message);
    EXPECT_EQ(m.Priority, c.priority);
    EXPECT_EQ(m.Tags, std::vector<std::string>{c.tag});
    EXPECT_EQ(m.Click, c.click);
  }
}

// A page must fit what the push server takes: titles at most 250 bytes,
// messages at most 4,096, cut at a character boundary and ending in "…".
TEST(Render, TitlesAndMessagesAreCutToThePushServersLimits) {
  const std::string huge(250'000, 'v');
  // Counts in pieces and not in bytes, so 200 two-byte characters make 400 bytes.
  auto times = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Takes 3 bytes in UTF-8, which is the 3 subtracted in the lengths below.
  const std::string ell = "\u2026";
  const std::string body = "1 alert firing \u00b7 severity ";  // 27 bytes
  // A cut text keeps the limit less 3 bytes for the mark, and prefixes count towards it. "[prod]
  // HighLoad (job=" has 21 bytes, so 226 of the v's stay. Of the 247 bytes left in a title,
  // two-byte characters fill 246 (123), three-byte ones after an "x" fill all 247 (82), and
  // four-byte ones fill 244 (61). In the last row one byte is free before the mark, too little for
  // a two-byte character, so all three are dropped.
  struct Case {
    const char* name;
    std::string kind;
    std::string title;
    incidents::LabelMap labels;
    std::string severity;
    std::string wantTitle, wantMessage;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"huge group labels in the title", "triggered", "HighLoad (cluster=prod, job=" + huge + ")",
       {{"cluster", "prod"}}, "critical", "[prod] HighLoad (job=" + std::string(250 - 21 - 3, 'v') + ell,
       body + "critical"},
      {"a huge severity in the message", "triggered", "Disk", {}, huge, "Disk",
       body + std::string(4096 - 27 - 3, 'v') + ell},
      {"a reminder's prefix counts", "reminder", huge, {}, "",
       "Still unacknowledged: " + huge.substr(0, 250 - 22 - 3) + ell, "1 alert firing \u00b7 open less than a minute"},
      {"a resolved notice's prefix counts", "resolved", huge, {}, "", "Resolved: " + huge.substr(0, 250 - 10 - 3) + ell,
       "All alerts stopped firing after less than a minute"},
      {"exactly at the limits: whole", "triggered", std::string(250, 't'), {}, std::string(4096 - 27, 's'),
       std::string(250, 't'), body + std::string(4096 - 27, 's')},
      {"one byte over: cut", "triggered", std::string(251, 't'), {}, std::string(4097 - 27, 's'),
       std::string(247, 't') + ell, body + std::string(4096 - 27 - 3, 's') + ell},
      // 247 bytes are left before the mark: never half a character.
      {"two-byte characters at the boundary", "triggered", times("\u00e9", 200), {}, "", times("\u00e9", 123) + ell,
       "1 alert firing"},
      {"three-byte characters at the boundary", "triggered", "x" + times("\u20ac", 100), {}, "",
       "x" + times("\u20ac", 82) + ell, "1 alert firing"},
      {"four-byte characters at the boundary", "triggered", times("\U0001F600", 70), {}, "",
       times("\U0001F600", 61) + ell, "1 alert firing"},
      {"a multibyte character at the message's boundary", "triggered", "Disk", {},
       std::string(4096 - 27 - 4, 's') + times("\u00e9", 3), "Disk",
       body + std::string(4096 - 27 - 4, 's') + ell},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    incidents::Incident in = incident(c.title, c.labels);
    // An empty string in the table stands for no severity, so the field is left unset.
    if (!c.severity.empty()) in.Severity = c.severity;
    // The current time equals the trigger time, which gives "less than a minute" in the reminder
    // and the resolved notice.
    const ntfyMessage m = renderNotification("t", c.kind, 1, in, withPublicURL(""), in.TriggeredAt);
    // Both limits are in bytes, which is what size() returns, and not in characters.
    EXPECT_LE(m.Title.size(), kTitleLimit);
    EXPECT_LE(m.Message.size(), kMessageLimit);
    EXPECT_EQ(m.Title, c.wantTitle);
    EXPECT_EQ(m.Message, c.wantMessage);
  }
}

TEST(Render, TitlesLoseTheClusterLabelOnce) {
  struct Case {
    std::string title;
    incidents::LabelMap labels;
    std::string want;
  };
  // The cluster is taken out of the list when name and value both match the group label, and the
  // brackets go too if nothing else is left. The "[prod]" in front doesn't depend on finding it.
  // In "A (b) (cluster=prod)" the list starts at the first bracket and reads "b) (cluster=prod",
  // which is no match, so the title stays whole. "A (cluster=prod) x" doesn't end in a bracket and
  // so has no list.
  const std::vector<Case> cases = {
      {"Disk (cluster=prod)", {{"cluster", "prod"}}, "[prod] Disk"},
      {"HighCPU (cluster=prod, instance=a)", {{"cluster", "prod"}}, "[prod] HighCPU (instance=a)"},
      {"HighCPU (a=1, cluster=prod, z=2)", {{"cluster", "prod"}}, "[prod] HighCPU (a=1, z=2)"},
      {"Disk", {{"cluster", "prod"}}, "[prod] Disk"},
      {"Disk (cluster=staging)", {{"cluster", "prod"}}, "[prod] Disk (cluster=staging)"},
      {"Disk (cluster=prod)", {}, "Disk (cluster=prod)"},
      {"Disk (cluster=prod)", {{"cluster", ""}}, "Disk (cluster=prod)"},
      // The lead is the shortest prefix before " (", the list runs to the final ")".
      {"A (b) (cluster=prod)", {{"cluster", "prod"}}, "[prod] A (b) (cluster=prod)"},
      {"A (cluster=prod) x", {{"cluster", "prod"}}, "[prod] A (cluster=prod) x"},
      {"A\nB (cluster=prod, k=v)", {{"cluster", "prod"}}, "[prod] A\nB (k=v)"},
      {"A ()", {{"cluster", "prod"}}, "[prod] A ()"},
  };
  for (const auto& c : cases) {
    incidents::Incident in = incident(c.title, c.labels);
    EXPECT_EQ(pageTitle(in), c.want) << c.title;
  }
  incidents::Incident undecodable = incident("Disk (cluster=prod)");
  // Without any label map the title stays as it is, just as with an empty map.
  undecodable.GroupLabels.reset();
  EXPECT_EQ(pageTitle(undecodable), "Disk (cluster=prod)");
}

TEST(Render, HumanDurations) {
  // Whole minutes are rounded down: 119 seconds give 1m and 59,999 ms still less than one.
  // Negative spans read like zero. Zero minutes are left out after the hours, and hours run on
  // past 24 instead of turning into days.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {-5s, "less than a minute"},
      {0s, "less than a minute"},
      {59s, "less than a minute"},
      {59999ms, "less than a minute"},
      {60s, "1m"},
      {119s, "1m"},
      {3599s, "59m"},
      {3600s, "1h"},
      {3660s, "1h1m"},
      {5400s, "1h30m"},
      {7200s, "2h"},
      {25h, "25h"},
      {49h + 30min, "49h30m"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(humanDuration(d), want) << d.count();
}

TEST(Render, ShortenCollapsesWhiteSpaceAndCutsByCharacters) {
  const std::string a159(159, 'a');
  // 160 characters in 320 bytes: it passes a limit of 160 uncut, which shows that shorten() counts
  // characters, unlike the byte limits for titles and messages.
  const std::string e160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "\u00e9";
    return s;
  }();
  // The mark counts towards the limit: 161 characters become 159 and the mark. White space is
  // collapsed and trimmed before counting, and that includes Unicode spaces such as U+00A0 and
  // U+3000. The literal "ab\xff" "cd" is split in two because a hex escape would otherwise take in
  // the c and d as further digits.
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"  fixed\tby\n\nrestarting  ", 160, "fixed by restarting"},
      {"a\u00a0b\u2003c\u3000d", 160, "a b c d"},
      {a159 + "b", 160, a159 + "b"},
      {a159 + "bc", 160, a159 + "\u2026"},
      {"  " + a159.substr(1) + " \n b  ", 160, a159.substr(1) + " b"},  // 160 once collapsed: whole
      {"  " + a159 + " \n b  ", 160, a159 + "\u2026"},                  // 161 once collapsed: cut
      {e160, 160, e160},
      {e160 + "x", 160, e160.substr(0, 159 * 2) + "\u2026"},
      {"ab\xff", 3, "ab\xff"},               // not cut: the byte stays as it is
      {"ab\xff" "cd", 4, "ab\uFFFD\u2026"},  // cut: it counts as one character and becomes U+FFFD
      {"", 160, ""},
      {" \t\n", 160, ""},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in, c.limit), c.want) << c.in;
}

TEST(Render, TrailingSlashRemovedOnce) {
  EXPECT_EQ(withoutTrailingSlash("https://p/"), "https://p");
  EXPECT_EQ(withoutTrailingSlash("https://p"), "https://p");
  // One slash goes per call, so the second stays.
  EXPECT_EQ(withoutTrailingSlash("https://p//"), "https://p/");
  EXPECT_EQ(withoutTrailingSlash(""), "");
}

}  // namespace
}  // namespace mirvak::paging
