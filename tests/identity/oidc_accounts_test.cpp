// What a verified sign-on identity does to the accounts: creating, linking
// and refusing accounts, the administrator flag and team roles its groups
// grant and withdraw, all in one transaction; and the team group mapping
// owners edit.
#include "identity/oidc_accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "routes.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

// person() and config() share this string with the identity rows that tests insert by hand. The
// tests look a link up by issuer and subject together, so a different value in one of these places
// would turn a known identity into a stranger.
const std::string kIssuer = "https://idp.example.test";

// Fills the identity by position: issuer, subject, username, email, verified flag, groups. The
// calls below leave the groups empty, because signInSSO takes the administrator grant and the team
// roles as separate arguments.
identity::Identity person(std::string sub, std::string username, std::string email, bool verified = true,
                          std::vector<std::string> groups = {}) {
  return {kIssuer, std::move(sub), std::move(username), std::move(email), verified, std::move(groups)};
}

// Sets the issuer and whether unverified addresses are trusted. The tests that go through
// identityFromClaims add the claim names they need to the copy they get back.
OIDC config(bool trustEmail = false) {
  OIDC cfg;
  cfg.Issuer = kIssuer;
  cfg.TrustEmail = trustEmail;
  return cfg;
}

// Turns a refusal into a value to compare: the code of the ssoError, or an empty string when f
// returns normally. An exception that is not an ssoError passes through and fails the test, so a
// broken statement is not mistaken for a refusal.
std::string ssoCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const identity::ssoError& e) {
    return e.code;
  }
  return "";
}

// Counts the links of all accounts together, so a test that inserts one by hand must include it in
// the number it expects.
int64_t identities(TestDB& db) { return seed::count(*db, "SELECT count(*) FROM user_identities"); }

TEST(SignOnAccounts, FirstSignInCreatesOrLinksAnAccountOrIsRefused) {
  struct Case {
    const char* name;
    identity::Identity id;
    bool trust;
    std::string code;      // "" when the sign-in goes through
    std::string linkedTo;  // existing account it must land on ("" = a new account)
  };
  const Case cases[] = {
      {"new person", person("s-new", "newbie", "newbie@corp.test"), false, "", ""},
      {"verified email of an account without a password links", person("s-ann", "ann.sso", "ANN@example.test"), false,
       "", "ann"},
      // Whoever set that password (perhaps not the address's owner) would keep it: the person links from
      // the account page once signed in with it.
      {"verified email of an account with a password", person("s-pat", "pat.sso", "pat@example.test"), false,
       "email_conflict", ""},
      {"trusted email of an account with a password", person("s-pat", "pat.sso", "pat@example.test", false), true,
       "email_conflict", ""},
      {"unverified email does not link", person("s-ann", "ann.sso", "ann@example.test", false), false, "email_conflict",
       ""},
      {"unverified email links when emails are trusted", person("s-ann", "ann.sso", "ann@example.test", false), true,
       "", "ann"},
      {"account already tied to another subject of this issuer", person("s-bob-2", "bob", "bob@example.test"), false,
       "email_conflict", ""},
      {"no email on an unknown identity", person("s-x", "x", ""), false, "no_email", ""},
      {"disabled account", person("s-dis", "dis", "dis@example.test"), false, "disabled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, so a link made by one case cannot answer the next. The four
    // accounts differ in what stops or allows a link: ann has no password and no identity, bob is
    // tied to s-bob, dis is disabled and pat has a password.
    TestDB db;
    seed::user(*db, "ann");
    const int64_t bob = seed::user(*db, "bob");
    db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, $2, 's-bob')", bob, kIssuer);
    seed::user(*db, "dis", {.disabled = true});
    seed::user(*db, "pat", {.passwordHash = std::string("$2b$10$not-a-real-hash")});
    const int64_t usersBefore = seed::count(*db, "SELECT count(*) FROM users");
    int64_t userID = 0;
    // The last two arguments are the administrator grant and the team roles. Both are empty here,
    // so the case turns on the identity and the email trust alone.
    const std::string code = ssoCode([&] { userID = identity::signInSSO(*db, c.id, config(c.trust), false, {}); });
    EXPECT_EQ(code, c.code);
    if (!c.code.empty()) {
      // Nothing of a refused sign-in stays behind.
      EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users"), usersBefore);
      // The one link left is the s-bob row seeded above.
      EXPECT_EQ(identities(db), 1);
      continue;
    }
    // Reads the account through its link instead of by the returned id, so finding a row also
    // proves that the issuer and subject were stored. For the ann cases this leads to the existing
    // account, whose name must still be ann although the claim says ann.sso.
    auto row = db->queryRow(
        "SELECT u.username, u.email, u.password_hash IS NULL, u.is_admin FROM users u "
        "JOIN user_identities i ON i.user_id = u.id WHERE i.issuer = $1 AND i.subject = $2",
        kIssuer, c.id.Subject);
    ASSERT_TRUE(row);
    if (c.linkedTo.empty()) {
      EXPECT_EQ(row->text(0), c.id.Username);
      EXPECT_EQ(row->text(1), c.id.Email);
      EXPECT_TRUE(row->boolean(2)) << "an SSO account has no password";
      EXPECT_FALSE(row->boolean(3));
    } else {
      // A newly linked account keeps its profile on this first sign-in.
      EXPECT_EQ(row->text(0), c.linkedTo);
    }
  }
}

// Calls identityFromClaims directly, without a database. The flag counts when it is the JSON
// boolean true and the configured claim is "email" itself: the text "true" gives false, and so
// does a true flag when the address was read from "mail".
TEST(SignOnClaims, AnAddressIsVerifiedOnlyWhenTheEmailClaimCarriesTheFlag) {
  struct Case {
    const char* name;
    std::string emailClaim;
    json::object claims;
    std::string email;
    bool verified;
  };
  // clang-format off
  const Case cases[] = {
      {"email, verified", "email", {{"email", "a@x.test"}, {"email_verified", true}}, "a@x.test", true},
      {"email, not verified", "email", {{"email", "a@x.test"}, {"email_verified", false}}, "a@x.test", false},
      {"email, flag as text", "email", {{"email", "a@x.test"}, {"email_verified", "true"}}, "a@x.test", false},
      // email_verified vouches for the email claim only.
      {"another claim beside a verified email", "mail",
       {{"email", "attacker@idp.test"}, {"email_verified", true}, {"mail", "victim@corp.test"}}, "victim@corp.test",
       false},
      {"another claim alone", "mail", {{"mail", "victim@corp.test"}, {"email_verified", true}}, "victim@corp.test",
       false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OIDC cfg = config();
    // Chooses which claim the address is read from. With "mail" configured, the address in "email"
    // is ignored even though it stands beside a true flag.
    cfg.EmailClaim = c.emailClaim;
    const identity::Identity id = identity::identityFromClaims(c.claims, cfg);
    EXPECT_EQ(id.Email, c.email);
    EXPECT_EQ(id.EmailVerified, c.verified);
  }
}

// The limit is 1024 bytes for the username and the subject, but going over it has different
// results: a username is shortened, an email becomes empty, and a subject makes the call throw.
// The second half checks what sign-in does with the shortened name and the emptied address.
TEST(SignOnClaims, OverlongClaimsAreCutOrRefusedNeverStored) {
  OIDC cfg = config();
  cfg.UsernameClaim = "preferred_username";
  cfg.EmailClaim = "email";
  // The flag is true in every set built here, so an empty address in the result comes from its
  // length and not from a missing verification.
  auto claims = [](std::string sub, std::string username, std::string email) {
    return json::object{
        {"iss", kIssuer}, {"sub", sub}, {"preferred_username", username}, {"email", email}, {"email_verified", true}};
  };
  std::string longEmail(5000, 'e');
  longEmail += "@x.test";
  std::string wideName;
  for (int i = 0; i < 2000; ++i) wideName += "\xe2\x82\xac";  // three bytes each

  // A name is cut at a character boundary; an address cut short would be
  // another address, so an over-long one counts as none; so does a subject.
  const identity::Identity cut = identity::identityFromClaims(claims("s", std::string(5000, 'n'), "n@x.test"), cfg);
  EXPECT_EQ(cut.Username, std::string(1024, 'n'));
  const identity::Identity wideCut = identity::identityFromClaims(claims("s", wideName, "n@x.test"), cfg);
  // The limit is in bytes and must not split a character: 341 characters of three bytes make 1023,
  // and a 342nd would end at 1026. The cut therefore falls one byte short of 1024.
  EXPECT_EQ(wideCut.Username, wideName.substr(0, 1023));
  EXPECT_EQ(identity::identityFromClaims(claims("s", "n", longEmail), cfg).Email, "");
  // Both sides of the limit: 1025 bytes throw, while 1024 bytes on the next line are kept whole. A
  // shortened subject could equal the subject of another person, so it is refused rather than cut.
  EXPECT_THROW(identity::identityFromClaims(claims(std::string(1025, 's'), "n", "n@x.test"), cfg), Failure);
  EXPECT_EQ(identity::identityFromClaims(claims(std::string(1024, 's'), "n", "n@x.test"), cfg).Subject.size(), 1024u);

  TestDB db;
  seed::user(*db, "root", {.admin = true});
  seed::user(*db, std::string(1024, 'n'));
  // The name is taken: its numbered form still fits the rule.
  const int64_t id = identity::signInSSO(*db, cut, cfg, false, {});
  const std::string stored = db->queryRow("SELECT username FROM users WHERE id = $1", id)->text(0);
  // The suffix has to fit inside the 1024 bytes, so the base gives way: 1022 letters plus the two
  // characters of "-2". Adding the suffix to the full name would give 1026.
  EXPECT_EQ(stored, std::string(1022, 'n') + "-2");
  // The address of 5007 bytes arrives here as an empty one, so an unknown subject is refused just
  // as if the provider had sent no email.
  EXPECT_EQ(ssoCode([&] {
              identity::signInSSO(*db, identity::identityFromClaims(claims("s-2", "m", longEmail), cfg), cfg, false,
                                  {});
            }),
            "no_email");
}

// Two identities claim the same address, first one that has not verified it and then one that has.
// The order matters: the unverified sign-in finds the address free and gets an account, and that
// account must neither be handed to the verified person nor block them.
TEST(SignOnAccounts, AnUnverifiedAddressNeverLocksOutItsVerifiedOwner) {
  TestDB db;
  seed::user(*db, "root", {.admin = true});
  const auto squatter = person("s-squat", "newhire", "newhire@corp.test", false);
  const auto owner = person("s-owner", "newhire", "newhire@corp.test", true);
  const int64_t squat = identity::signInSSO(*db, squatter, config(), false, {});
  const int64_t real = identity::signInSSO(*db, owner, config(), false, {});
  EXPECT_NE(real, squat) << "the verified owner gets an account of their own";
  EXPECT_EQ(db->queryRow("SELECT email FROM users WHERE id = $1", real)->text(0), "newhire@corp.test");
  // Each is recognised by its own identity from then on; the squatter's
  // provider vouching for the address later does not take it over.
  EXPECT_EQ(identity::signInSSO(*db, squatter, config(), false, {}), squat);
  // The link decides before the address does. Even with the flag now true, this subject goes back
  // to its own account instead of being linked to the one that holds the address.
  EXPECT_EQ(identity::signInSSO(*db, person("s-squat", "newhire", "newhire@corp.test", true), config(), false, {}),
            squat);
  EXPECT_EQ(identity::signInSSO(*db, owner, config(), false, {}), real);
  // The address now has an owner: another unverified claim to it is refused
  // as before, and a password account cannot be made with it.
  EXPECT_EQ(ssoCode([&] {
              // The upper-case spelling shows that the comparison ignores case. A new subject with
              // an unverified claim to an address in use gets the same code as in the first test.
              identity::signInSSO(*db, person("s-third", "third", "NEWHIRE@corp.test", false), config(), false, {});
            }),
            "email_conflict");
  EXPECT_THROW(db->exec("INSERT INTO users (username, email) VALUES ('x', 'newhire@corp.test')"), db::Error);
  // The three are root, the first claimant and the verified owner. The refused sign-in and the
  // failed insert added nothing.
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users"), 3);
}

// The administrator grant is passed as true on purpose: even a person whom the groups would make
// an administrator cannot become the first account by signing on. Neither an account nor a link
// may be left behind.
TEST(SignOnAccounts, InstanceWithoutAccountsIsNotBootstrapped) {
  TestDB db;
  EXPECT_EQ(ssoCode([&] { identity::signInSSO(*db, person("s1", "first", "first@x.test"), config(), true, {}); }),
            "not_bootstrapped");
  EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users"), 0);
  EXPECT_EQ(identities(db), 0);
}

// The wanted name comes from the trimmed username claim, then from the part of the email before
// the @, then from the word "user". If that name is taken, numbers are tried from 2 upwards: with
// nina and nina-2 present the result is nina-3.
TEST(SignOnAccounts, NewUsernameAvoidsTakenNames) {
  struct Case {
    const char* name;
    std::string claim, email;
    std::vector<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {"next free suffix", "nina", "nina@x.test", {"nina", "nina-2"}, "nina-3"},
      {"claim trimmed", "  omar ", "omar@x.test", {}, "omar"},
      {"no claim: the email's local part", "", "pat.q@x.test", {}, "pat.q"},
      {"neither: a fixed name", "", "@x.test", {}, "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    // Some cases list no taken names, and on an empty instance the sign-in would end with
    // not_bootstrapped before a name was chosen.
    seed::user(*db, "existing");
    for (const auto& t : c.taken) seed::user(*db, t);
    const int64_t id = identity::signInSSO(*db, person("s", c.claim, c.email), config(), false, {});
    EXPECT_EQ(db->queryRow("SELECT username FROM users WHERE id = $1", id)->text(0), c.want);
  }
  TestDB db;
  seed::user(*db, "zed");
  // Takes zed and zed-2 to zed-100, a hundred names in all. The search has to give up there with a
  // Failure instead of going on to zed-101, and the failed attempt must leave no link.
  for (int i = 2; i <= 100; ++i) seed::user(*db, "zed-" + std::to_string(i));
  EXPECT_THROW(identity::signInSSO(*db, person("s", "zed", "zed@x.test"), config(), false, {}), Failure);
  EXPECT_EQ(identities(db), 0);
}

// Both threads sign in the same unknown identity, so both may find no link and try to create the
// account. It runs once for each value of the flag, since the address is treated differently when
// it is verified.
TEST(SignOnAccounts, TwoFirstSignInsAtOnceMakeOneAccount) {
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "verified email" : "unverified email");
    TestDB db;
    seed::user(*db, "root", {.admin = true});
    const auto id = person("s-twin", "twin", "twin@x.test", verified);
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        // The exceptions are caught inside the thread because one that leaves a thread's function
        // ends the whole process. A refusal is reported as a test failure, while a Failure is an
        // accepted outcome for the slower thread and is only counted.
        try {
          identity::signInSSO(*db, id, config(), false, {});
          ++ok;
        } catch (const identity::ssoError& e) {
          ADD_FAILURE() << "refused with " << e.code;
        } catch (const Failure&) {
          ++failed;  // the unique link or address stopped it
        }
      });
    // Joining comes before the counters and the tables are read, and before the objects that the
    // threads hold by reference go out of scope.
    for (auto& t : threads) t.join();
    // The loser fails or, once the winner has committed, finds the link;
    // never a second account, never a refusal shown to the person.
    EXPECT_EQ(ok + failed, 2);
    EXPECT_GE(ok, 1);
    // Root and one account for the twin, whichever thread created it.
    EXPECT_EQ(seed::count(*db, "SELECT count(*) FROM users"), 2);
    EXPECT_EQ(identities(db), 1);
  }
}

// The steps run in order on one account and each starts from the profile the one before left. The
// first changes it to kim2, and the other four must leave exactly that, each for a different
// reason.
TEST(SignOnAccounts, LaterSignInsRefreshTheProfileUnlessTheNewValuesAreTaken) {
  TestDB db;
  seed::user(*db, "taken", {.email = "taken@x.test"});
  const int64_t id = identity::signInSSO(*db, person("s", "kim", "kim@x.test"), config(), false, {});
  auto profile = [&] {
    auto r = db->queryRow("SELECT username, email FROM users WHERE id = $1", id);
    return std::make_pair(r->text(0), r->text(1));
  };
  struct Step {
    const char* name;
    identity::Identity id;
    std::pair<std::string, std::string> want;
  };
  // clang-format off
  const Step steps[] = {
      {"both changed", person("s", "kim2", "kim2@x.test"), {"kim2", "kim2@x.test"}},
      {"blanks around the username claim are no part of the name", person("s", "  kim2 ", "kim2@x.test"),
       {"kim2", "kim2@x.test"}},
      {"values of another account are kept out", person("s", "taken", "TAKEN@x.test"), {"kim2", "kim2@x.test"}},
      {"an unverified address does not replace the stored one", person("s", "kim2", "kim3@x.test", false),
       {"kim2", "kim2@x.test"}},
      {"empty claims change nothing", person("s", "", ""), {"kim2", "kim2@x.test"}},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The subject stays "s" throughout, so the same account must come back even when the claims
    // name the account "taken" or are empty.
    EXPECT_EQ(identity::signInSSO(*db, s.id, config(), false, {}), id);
    EXPECT_EQ(profile(), s.want);
  }
}

// admin_source records who gave the flag. Sign-on may withdraw what it gave itself, marked "oidc",
// and leaves a flag marked "manual" alone in both directions. Root stays an enabled administrator
// throughout, so the rule that protects the last one does not interfere.
TEST(SignOnGrants, AdministratorFlagFollowsTheGroupOnlyWhereSignOnGaveIt) {
  TestDB db;
  seed::user(*db, "root", {.admin = true});
  const int64_t manual = seed::user(*db, "hand-made", {.admin = true});
  // Linking the hand-made administrator in advance makes the later sign-ins find this account by
  // its subject, with no need to match an address.
  db->exec("INSERT INTO user_identities (user_id, issuer, subject) VALUES ($1, $2, 's-manual')", manual, kIssuer);
  auto admin = [&](int64_t id) {
    auto r = db->queryRow("SELECT is_admin, admin_source FROM users WHERE id = $1", id);
    return std::make_pair(r->boolean(0), r->text(1));
  };
  using A = std::pair<bool, std::string>;
  const int64_t sso = identity::signInSSO(*db, person("s-sso", "sam", "sam@x.test"), config(), true, {});
  EXPECT_EQ(admin(sso), (A{true, "oidc"}));
  identity::signInSSO(*db, person("s-sso", "sam", "sam@x.test"), config(), false, {});
  // Withdrawing the grant clears the flag and also puts the source back to "manual", so the pair
  // goes from true and "oidc" to false and "manual".
  EXPECT_EQ(admin(sso), (A{false, "manual"}));

  identity::signInSSO(*db, person("s-manual", "hand-made", "hand-made@example.test"), config(), true, {});
  EXPECT_EQ(admin(manual), (A{true, "manual"})) << "a manual administrator stays manual";
  identity::signInSSO(*db, person("s-manual", "hand-made", "hand-made@example.test"), config(), false, {});
  EXPECT_EQ(admin(manual), (A{true, "manual"})) << "and keeps the flag when out of the group";
}

TEST(SignOnGrants, TheLastEnabledAdministratorKeepsTheFlag) {
  struct Case {
    const char* name;
    std::optional<seed::UserSpec> other;  // another administrator, if any
    bool keeps;
  };
  const Case cases[] = {
      {"no other administrator", std::nullopt, true},
      {"the only other administrator is disabled", seed::UserSpec{.admin = true, .disabled = true}, true},
      {"another enabled administrator", seed::UserSpec{.admin = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    // A plain account keeps the instance from being empty in the case without another
    // administrator. It must not be an administrator itself, or the flag could be withdrawn there
    // too.
    seed::user(*db, "plain");
    if (c.other) seed::user(*db, "other-admin", *c.other);
    const auto id = person("s-last", "last", "last@x.test");
    const int64_t last = identity::signInSSO(*db, id, config(), true, {});
    // Capturing starts after the sign-in that gives the flag, so the messages checked belong to
    // the one that would withdraw it.
    LogCapture logs;
    identity::signInSSO(*db, id, config(), false, {});
    EXPECT_EQ(db->queryRow("SELECT is_admin FROM users WHERE id = $1", last)->boolean(0), c.keeps);
    int said = 0;
    for (const auto& line : logs.messages())
      said += line == R"(oidc: "last" keeps the administrator flag the groups no longer grant: )"
                      "no other enabled administrator";
    // The message must appear once when the flag is kept against the groups and not at all when it
    // is withdrawn. Counting the matches also catches a line that is logged twice.
    EXPECT_EQ(said, c.keeps ? 1 : 0);
  }
}

TEST(SignOnGrants, TeamRolesFollowTheGroupsAtEverySignIn) {
  TestDB db;
  seed::user(*db, "root", {.admin = true});
  const int64_t db1 = seed::team(*db, "databases"), web = seed::team(*db, "web"), ops = seed::team(*db, "ops"),
                lab = seed::team(*db, "lab");
  const auto id = person("s", "lee", "lee@x.test");
  // The grants map a team id to a role. These two create memberships marked "oidc", while the two
  // added by hand below are marked "manual"; the mark decides what a later sign-in may change or
  // remove.
  const int64_t lee = identity::signInSSO(*db, id, config(), false, {{db1, "member"}, {web, "owner"}});
  // By hand: member of ops, owner of lab.
  seed::member(*db, ops, lee, "member");
  seed::member(*db, lab, lee, "owner");
  // Reads the memberships afresh on each call as team name to "role/source", so one comparison
  // covers the role, its origin and the absence of further teams.
  auto roles = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : db->query("SELECT t.name, m.role || '/' || m.source FROM team_members m "
                                   "JOIN teams t ON t.id = m.team_id WHERE m.user_id = $1",
                                   lee))
      out[r.text(0)] = r.text(1);
    return out;
  };
  using Roles = std::map<std::string, std::string>;
  EXPECT_EQ(
      roles(),
      (Roles{{"databases", "member/oidc"}, {"web", "owner/oidc"}, {"ops", "member/manual"}, {"lab", "owner/manual"}}));

  struct Step {
    const char* name;
    std::map<int64_t, std::string> grants;
    Roles want;
  };
  // clang-format off
  const Step steps[] = {
      {"grants change role; owner grant promotes a manual member; member grant never demotes a manual owner",
       {{db1, "owner"}, {web, "member"}, {ops, "owner"}, {lab, "member"}},
       {{"databases", "owner/oidc"}, {"web", "member/oidc"}, {"ops", "owner/oidc"}, {"lab", "owner/manual"}}},
      {"out of every group: signed-on memberships go, manual ones stay",
       {},
       {{"lab", "owner/manual"}}},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    identity::signInSSO(*db, id, config(), false, s.grants);
    // The second step depends on the first. The owner grant turned the manual membership of ops
    // into one marked "oidc", so it goes with the others when the grants are empty and does not
    // fall back to member. Lab was never taken over and stays.
    EXPECT_EQ(roles(), s.want);
  }
}

// Covers both the stored columns and the answers of the route. An unset group reads as an empty
// string through the API and is NULL in the table, so no team is left with an empty group name
// that could be compared with a claim.
TEST(TeamSignOnGroups, OwnersSetTheGroupsMembersReadThem) {
  TestDB db;
  const int64_t team = seed::team(*db, "payments");
  const auto owner = seed::person(*db, "olga"), member = seed::person(*db, "max"), stranger = seed::person(*db, "sue");
  seed::member(*db, team, owner.id, "owner");
  seed::member(*db, team, member.id, "member");
  // The mapping's routes exist only with single sign-on configured.
  Config cfg = testConfig();
  cfg.Oidc.Issuer = "https://idp.example.invalid";
  cfg.Oidc.ClientID = "mirvak";
  Handler h = testRouter(db, cfg);
  const std::string path = "/api/teams/" + std::to_string(team) + "/oidc-groups";

  EXPECT_EQ(jsonOf(as(h, member).get(path)), json::parse(R"({"member_group":"","owner_group":""})"));
  EXPECT_EQ(as(h, owner).put(path, R"({"member_group":"pay-team","owner_group":"pay-leads"})").status, 204);
  EXPECT_EQ(jsonOf(as(h, member).get(path)), json::parse(R"({"member_group":"pay-team","owner_group":"pay-leads"})"));
  auto stored = db->queryRow("SELECT oidc_member_group, oidc_owner_group FROM teams WHERE id = $1", team);
  EXPECT_EQ(stored->text(0), "pay-team");
  EXPECT_EQ(as(h, owner).put(path, R"({"member_group":"","owner_group":"pay-leads"})").status, 204);
  EXPECT_TRUE(db->queryRow("SELECT oidc_member_group FROM teams WHERE id = $1", team)->isNull(0))
      << "an empty group is stored as unset";

  // A member knows the team and is told that the right is missing, with 403. A stranger gets 404
  // for reading and for writing alike, so the answer does not reveal that the team exists.
  struct Case {
    const char* name;
    seed::Keyed who;
    std::string method, target, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"member may not change", member, "PUT", path, "{}", 403, "team owner access required"},
      {"stranger cannot see", stranger, "GET", path, "", 404, "not found"},
      {"stranger cannot change", stranger, "PUT", path, "{}", 404, "not found"},
      {"body of the wrong shape", owner, "PUT", path, R"({"member_group":5})", 400, "invalid request body"},
      {"malformed team id", owner, "GET", "/api/teams/x/oidc-groups", "", 400, "invalid team id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = as(h, c.who).send(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Created after the other requests, so no administrator takes part in them. Even an
  // administrator gets 404 for a team id that has no row.
  const auto admin = seed::person(*db, "root", {.admin = true});
  EXPECT_EQ(as(h, admin).put("/api/teams/999999/oidc-groups", "{}").status, 404);
}

}  // namespace
}  // namespace mirvak::test
