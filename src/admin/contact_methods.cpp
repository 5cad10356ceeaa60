/*
 * Keeps a person's contact methods and the ordered rules that use them, and lists pages that
 * failed to go out. Handlers for one person start with userParam, and their first lookup of a
 * method carries the user id beside the method id, so one person's route does not reach another's
 * method. Verification depends on the kind: ntfy is verified on insert, e-mail by returning the
 * mailed code, a webhook by answering a signed test post. Setting the rules replaces the whole
 * list in one transaction.
 */
#include "admin/contact_methods.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/signing.h"
#include "core/smtp_client.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "core/url.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "outbox/pages.h"

namespace mirvak::admin {

namespace {

// Settles both whose data is meant and whether the caller may touch it. Handlers call it before
// they read the body or the database, so a caller without the right is refused before learning
// whether the person or method exists.
int64_t userParam(const Request& r) {
  const int64_t id = idParam(r, "id", "invalid user id");
  identity::requireSelfOrAdmin(r, id);
  return id;
}

// One address: something@domain, nothing a mail header could be split on.
bool isMailAddress(std::string_view s) {
  // By example, a@b passes, while @b, a@ and a@b@c are refused. The ban on line breaks matters to
  // sendCode, which pastes the address into the To header as it is.
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= s.size()) return false;
  return s.find_first_of(" \t\r\n<>,;\"") == std::string_view::npos && s.find('@', at + 1) == std::string_view::npos;
}

// Each read takes the next column, so the calls must keep the order of kMethodColumns. An
// unverified method answers verified as false and has no verified_at key at all.
json::object methodJSON(const db::Row& row) {
  db::Cols c(row);
  json::object o;
  o["id"] = c.i64();
  o["kind"] = c.text();
  o["address"] = c.text();
  const auto verifiedAt = c.opt_i64();
  o["verified"] = verifiedAt.has_value();
  if (verifiedAt) o["verified_at"] = rfc3339(*verifiedAt);
  o["created_at"] = rfc3339(c.i64());
  c.done();
  return o;
}

// The secret and the code's hash are left out, so no answer built from these columns can show
// them.
constexpr std::string_view kMethodColumns = "id, kind, address, verified_at, created_at";

// Folds four random bytes into one number, first byte highest, and keeps the last six decimal
// digits. A value of 1000001 leaves 1, which is padded to 000001; without the padding some codes
// would be shorter than six digits.
std::string sixDigits() {
  const std::string bytes = randomBytes(4);
  uint32_t v = 0;
  for (unsigned char b : bytes) v = v << 8 | b;
  return fmt::format("{:06d}", v % 1000000);
}

// Builds the whole message by hand, headers first, and sends it while the request waits. A Failure
// from the mail client is left to the caller, which turns it into a 502.
void sendCode(const NotifyConfig& nc, const std::string& to, const std::string& code, std::stop_token st) {
  std::string m;
  m += "From: " + nc.Smtp.From + "\r\nTo: " + to + "\r\n";
  m += "Subject: [mirvak] Your verification code\r\n";
  m += "Date: " + mailDate(nowUnix()) + "\r\n";
  m += "Message-ID: <code-" + hexEncode(randomBytes(12)) + "@" + mailDomain(nc) + ">\r\nMIME-Version: 1.0\r\n";
  // The empty line after this header ends the header block; what follows is the body.
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  m += "Your code to verify this address for pages: " + code + "\r\n";
  sendMail(nc.Smtp, to, m, std::chrono::seconds(15), st);
}

int64_t methodParam(const Request& r) { return idParam(r, "cmID", "invalid contact method id"); }

}  // namespace

Handler handleListContactMethods(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t user = userParam(r);
    json::array out;
    for (const auto& row : pool->query(
             fmt::format("SELECT {} FROM contact_methods WHERE user_id = $1 ORDER BY id", kMethodColumns), user))
      out.push_back(methodJSON(row));
    respond(w, 200, out);
  };
}

Handler handleCreateContactMethod(std::shared_ptr<db::Pool> pool, NotifyConfig nc) {
  return [pool, nc](Request& r, Response& w) {
    const int64_t user = userParam(r);
    std::string kind, address;
    decodeBody(r, [&](JsonIn& in) {
      in.field("kind", kind);
      in.field("address", address);
    });
    address = std::string(trimSpace(address));
    if (kind != "ntfy" && kind != "email" && kind != "webhook") refuse(400, "kind must be ntfy, email or webhook");
    if (address.empty()) refuse(400, "address is required");
    if (kind == "email" && !isMailAddress(address)) refuse(400, "address is not an e-mail address");
    if (kind == "webhook" && !isWebURL(address)) refuse(400, "address must be an http or https URL");
    // Refused before the insert: without a mail server the code could never arrive, and the
    // address would stay unverified.
    if (kind == "email" && !nc.Smtp.enabled()) refuse(400, "this server has no mail server configured");
    // Gives a missing user a plain 404 early. A user deleted between this query and the insert is
    // caught by refuseOnMissingReference below, with the same answer.
    if (!pool->queryRow("SELECT 1 FROM users WHERE id = $1", user)) refuse(404, "user not found");

    const int64_t now = nowUnix();
    // Each kind fills its own part: a webhook gets a secret, an e-mail address a code, an ntfy
    // topic its verification time. Whatever stays empty is stored as NULL.
    std::optional<std::string> secret, code;
    std::optional<int64_t> verifiedAt;
    if (kind == "webhook") secret = newWebhookSecret();
    if (kind == "email") code = sixDigits();
    if (kind == "ntfy") verifiedAt = now;  // a topic needs no proof
    std::optional<std::string> codeHash;
    std::optional<int64_t> codeExpires;
    if (code) {
      // Only the hash is stored; the code itself lives in this request until it is mailed. With
      // now at 1000000 the code expires at 1003600.
      codeHash = hashToken(*code);
      codeExpires = now + kCodeValidSeconds;
    }
    auto row = db::expectRow(
        refuseOnMissingReference(
            404, "user not found",
            [&] {
              return pool->queryRow(
                  fmt::format("INSERT INTO contact_methods (user_id, kind, address, secret, verified_at, "
                              "code_hash, code_expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                              "RETURNING {}",
                              kMethodColumns),
                  user, kind, address, secret, verifiedAt, codeHash, codeExpires, now);
            }),
        "insert contact method");
    json::object out = methodJSON(row);
    // The insert ran straight on the pool, outside a db::Tx, so no transaction of this handler
    // stays open while the mail server is slow to answer.
    if (code) {
      try {
        sendCode(nc, address, *code, r.cancel);
      } catch (const Failure& e) {
        // The method stays, unverified and unusable, until it is removed.
        refuse(502, std::string("the mail server did not take the code: ") + e.what());
      }
    }
    if (secret) out["secret"] = *secret;  // shown this once
    respond(w, 201, out);
  };
}

Handler handleVerifyContactMethod(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t user = userParam(r);
    const int64_t id = methodParam(r);
    std::string code;
    decodeBody(r, [&](JsonIn& in) { in.field("code", code); });
    code = std::string(trimSpace(code));
    if (code.empty()) refuse(400, "code is required");
    db::Tx tx(*pool, r.cancel);
    // FOR UPDATE holds the row until the transaction ends, so guesses sent at the same time are
    // judged one after another, each against the count the last one left. Without it several could
    // pass the limit on the same old count. A method of another kind is answered as not found.
    auto row = tx.queryRow(
        "SELECT code_hash, code_expires_at, code_failures, verified_at FROM contact_methods "
        "WHERE id = $1 AND user_id = $2 AND kind = 'email' FOR UPDATE",
        id, user);
    if (!row) refuse(404, "contact method not found");
    db::Cols c(*row);
    const auto hash = c.opt_text();
    const auto expires = c.opt_i64();
    const int64_t failures = c.i64();
    const auto verified = c.opt_i64();
    c.done();
    // Must come before the next check: verifying clears the hash, so a verified address would
    // otherwise be told that its code is void.
    if (verified) refuse(409, "this address is verified already");
    // A code is still good in the very second it expires, since only an earlier time is refused.
    if (!hash || failures >= kCodeTries || !expires || *expires < nowUnix())
      refuse(400, "code is void: remove the address and add it again for a new one");
    // Both expressions in the update see the count from before it. After four failures, 4 + 1
    // reaches the limit of 5, so the hash is set to NULL and the next try stops at the check
    // above, even with the right code.
    if (hashToken(code) != *hash) {
      // The fifth wrong code voids it: six digits must not be guessed.
      tx.exec(
          "UPDATE contact_methods SET code_failures = code_failures + 1, "
          "code_hash = CASE WHEN code_failures + 1 >= $2 THEN NULL ELSE code_hash END WHERE id = $1",
          id, kCodeTries);
      // Committed before the refusal, which leaves the handler by an exception: otherwise the
      // failure would not be counted and guessing would have no limit.
      tx.commit();
      refuse(400, "code is wrong");
    }
    // Clearing the hash makes the code good for one use.
    tx.exec(
        "UPDATE contact_methods SET verified_at = $2, code_hash = NULL, code_expires_at = NULL, "
        "code_failures = 0 WHERE id = $1",
        id, nowUnix());
    // Read inside the transaction, so the answer shows the verification time just written.
    auto out = db::expectRow(
        tx.queryRow(fmt::format("SELECT {} FROM contact_methods WHERE id = $1", kMethodColumns), id), "read method");
    tx.commit();
    respond(w, 200, methodJSON(out));
  };
}

Handler handleTestContactMethod(std::shared_ptr<db::Pool> pool, std::shared_ptr<paging::ntfyTransport> transport) {
  return [pool, transport](Request& r, Response& w) {
    const int64_t user = userParam(r);
    const int64_t id = methodParam(r);
    // Read without a db::Tx, so none is held open while the receiver takes its time.
    auto row =
        pool->queryRow("SELECT kind, address, secret FROM contact_methods WHERE id = $1 AND user_id = $2", id, user);
    if (!row) refuse(404, "contact method not found");
    db::Cols c(*row);
    const std::string kind = c.text();
    const std::string url = c.text();
    const std::string secret = c.opt_text().value_or("");
    c.done();
    if (kind != "webhook") refuse(400, "only a webhook is tested this way");
    const int64_t now = nowUnix();
    // Serialised once: the same bytes are signed and posted. Building the body a second time for
    // either use could make the signature fail at the receiver.
    const std::string body = json::serialize(
        json::object{{"type", "test"}, {"timestamp", rfc3339(now)}, {"data", json::object{{"contact_method_id", id}}}});
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"webhook-id", fmt::format("msg_test_{}_{}", id, now)},
                                                                {"webhook-timestamp", std::to_string(now)}};
    // The signature takes the webhook-id value from position 1 of the list, so adding or moving a
    // header before it would sign the wrong text.
    headers.emplace_back("webhook-signature", webhookSignature(secret, headers[1].second, now, body));
    paging::HttpAnswer a;
    try {
      a = transport->post(url, headers, body, r.cancel);
    } catch (const Failure& e) {
      refuse(502, std::string("the webhook could not be reached: ") + e.what());
    }
    // A redirect counts as a failure too: 204 passes, 302 does not.
    if (a.status < 200 || a.status > 299) refuse(502, "the webhook answered " + a.statusText);
    // A repeated test keeps the time of the first success.
    pool->exec("UPDATE contact_methods SET verified_at = coalesce(verified_at, $2) WHERE id = $1", id, now);
    auto out = db::expectRow(
        pool->queryRow(fmt::format("SELECT {} FROM contact_methods WHERE id = $1", kMethodColumns), id), "read method");
    respond(w, 200, methodJSON(out));
  };
}

Handler handleDeleteContactMethod(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t user = userParam(r);
    const int64_t id = methodParam(r);
    // No row deleted means the method does not exist or belongs to somebody else; both get the
    // same 404.
    if (pool->exec("DELETE FROM contact_methods WHERE id = $1 AND user_id = $2", id, user) == 0)
      refuse(404, "contact method not found");
    noContent(w);
  };
}

namespace {

// Takes any querier, so it can read from the pool or inside an open transaction. Rules come in
// position order, and a person without rules gets an empty array.
json::array rulesJSON(db::querier& q, int64_t user) {
  json::array out;
  for (const auto& row : q.query("SELECT r.contact_method_id, m.kind, r.delay_seconds FROM notification_rules r "
                                 "JOIN contact_methods m ON m.id = r.contact_method_id WHERE r.user_id = $1 "
                                 "ORDER BY r.position",
                                 user)) {
    db::Cols c(row);
    json::object o;
    o["contact_method_id"] = c.i64();
    o["kind"] = c.text();
    o["delay"] = formatDuration(std::chrono::seconds(c.i64()));
    c.done();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

Handler handleGetNotificationRules(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t user = userParam(r);
    respond(w, 200, rulesJSON(*pool, user));
  };
}

// Replaces the person's whole list: the array order becomes the rule order, and an empty array
// removes all rules.
Handler handleSetNotificationRules(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t user = userParam(r);
    json::value body;
    if (decodeJSONValueLimit(r, body, 64 << 10)) refuse(400, "invalid request body");
    if (!body.is_array()) refuse(400, "rules must be a JSON array");
    if (body.as_array().size() > kMaxRules) refuse(400, fmt::format("rules: at most {}", kMaxRules));
    struct Step {
      int64_t method = 0;
      int64_t delay = 0;
    };
    // Filled completely before the transaction opens. Each accepted element adds one step, so the
    // size at the top of the loop is also the index named in a refusal.
    std::vector<Step> steps;
    for (const auto& v : body.as_array()) {
      // Each refusal names the rule and its field: a client fixes what it is shown.
      const std::string at = fmt::format("rules[{}]", steps.size());
      if (!v.is_object()) refuse(400, at + " must be an object");
      const json::object& o = v.as_object();
      const json::value* method = o.if_contains("contact_method_id");
      if (!method || method->is_null()) refuse(400, at + ".contact_method_id is required");
      if (!method->is_int64() && !method->is_uint64()) refuse(400, at + ".contact_method_id must be an integer");
      // An id that fits only the unsigned type becomes -1 instead of being narrowed, so it cannot
      // turn into some other method's id.
      Step step{.method = method->is_int64() ? method->as_int64() : -1};
      // A missing or null delay leaves 0, which means at once. Text is parsed and checked against
      // the range before it is cut to whole seconds, so 5m is stored as 300; a bare number is
      // refused.
      if (const json::value* delay = o.if_contains("delay"); delay && !delay->is_null()) {
        const auto d = delay->is_string() ? parseDuration(delay->as_string()) : std::nullopt;
        if (!d || *d < Duration::zero() || *d > kMaxRuleDelay)
          refuse(400, at + ".delay must be a duration from 0s to 24h, such as 0s or 5m");
        step.delay = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      }
      steps.push_back(step);
    }
    db::Tx tx(*pool, r.cancel);
    // The old rules go first, in the same transaction as the new ones. A refusal in the loop below
    // leaves before the commit, so the person keeps the former list.
    tx.exec("DELETE FROM notification_rules WHERE user_id = $1", user);
    for (size_t i = 0; i < steps.size(); ++i) {
      // Only the person's own methods: a rule cannot page through somebody else's.
      if (tx.exec("INSERT INTO notification_rules (user_id, position, contact_method_id, delay_seconds) "
                  "SELECT $1, $2, id, $4 FROM contact_methods WHERE id = $3 AND user_id = $1",
                  user, static_cast<int64_t>(i), steps[i].method, steps[i].delay) == 0)
        refuse(400, fmt::format("rules[{}].contact_method_id is not one of this person's contact methods", i));
    }
    // Read through the transaction, because the new rows are not yet visible to other connections.
    json::array out = rulesJSON(tx, user);
    tx.commit();
    respond(w, 200, out);
  };
}

// Lists failed pages that were neither sent nor skipped, newest first and at most 200. A page not
// yet tried has 0 attempts and is left out, as are chat messages and the cleared kind. At 7
// attempts given_up is false, at 8 it is true.
Handler handleUndeliveredPages(std::shared_ptr<db::Pool> pool) {
  return [pool](Request&, Response& w) {
    json::array out;
    for (const auto& row :
         pool->query("SELECT n.id, n.incident_id, i.title, n.user_id, u.username, n.channel, n.kind, n.attempts, "
                     "n.attempts >= 8, n.created_at, coalesce(n.last_error, '') FROM notifications n "
                     "JOIN incidents i ON i.id = n.incident_id LEFT JOIN users u ON u.id = n.user_id "
                     "WHERE n.sent_at IS NULL AND n.skipped_at IS NULL AND n.attempts > 0 AND n.channel <> 'chat' "
                     "AND n.kind <> 'cleared' "
                     "AND n.created_at >= $1 ORDER BY n.id DESC LIMIT 200",
                     nowUnix() - 24 * 3600)) {
      db::Cols c(row);
      json::object o;
      o["id"] = c.i64();
      o["incident_id"] = c.i64();
      o["incident_title"] = c.text();
      // The user is joined with a LEFT JOIN, so a page without a matching user is still listed;
      // the keys that would be null are left out.
      if (auto u = c.opt_i64()) o["user_id"] = *u;
      if (auto n = c.opt_text()) o["username"] = *n;
      o["channel"] = c.text();
      o["kind"] = c.text();
      o["attempts"] = c.i64();
      o["given_up"] = c.boolean();
      o["created_at"] = rfc3339(c.i64());
      o["last_error"] = c.text();
      c.done();
      out.push_back(std::move(o));
    }
    respond(w, 200, out);
  };
}

}  // namespace mirvak::admin
