// Password-protected archives: refused without a password when no terminal
// can ask for one, asked for on a terminal with the echo off and restored
// afterwards (also after Ctrl-C), and a wrong password told apart from
// damage.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/cli/cli_fixture.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

class PasswordTest : public CliTest {
 protected:
  void SetUp() override {
    WriteFile(dir() / "secret.txt", "the plans, in plain words\n");
    const Outcome c = Mkav({"c", "-fast", "-pswordfish", "secret.txt", "enc.kav"});
    ASSERT_EQ(c.code, 0) << c.err;
    ASSERT_NE(c.out.find("] Level : -fast, encrypted (AES-256)\n"), std::string::npos) << c.out;
  }
};

TEST_F(PasswordTest, RefusedWithoutPasswordAndWithTheWrongOne) {
  const Outcome t = Mkav({"t", "enc.kav"});
  EXPECT_EQ(t.code, 2);
  EXPECT_EQ(t.err, "enc.kav: the archive is encrypted: it needs a password (give it with "
                   "-p<password>)\n");
  const Outcome wrong = Mkav({"t", "-pmackerel", "enc.kav"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.err, "enc.kav: wrong password\n");
  const Outcome right = Mkav({"d", "-pswordfish", "enc.kav", "out"});
  EXPECT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "secret.txt"), "the plans, in plain words\n");
  const Outcome l = Mkav({"l", "-pswordfish", "enc.kav"});
  EXPECT_EQ(l.out.rfind("enc.kav: (encrypted, AES-256)\n", 0), 0u) << l.out;
}

// A sealed archive of one chunk that fails its check has nothing else to
// read: d, t and l say so with the code of damage, and that a recovery
// record would have saved it, or, with one, how to repair it.
TEST_F(PasswordTest, OnlyChunkDamagedGivesTheCodeOfDamage) {
  const Outcome c = Mkav({"c", "-fast", "-rr", "-pswordfish", "secret.txt", "guarded.kav"});
  ASSERT_EQ(c.code, 0) << c.err;
  const struct {
    const char* archive;
    const char* advice;
  } cases[] = {{"enc.kav", "  the archive cannot be repaired: a recovery record (-rr) would have saved it"},
               {"guarded.kav", "mkav repair damaged.kav"}};
  for (const auto& k : cases) {
    std::string bytes = ReadFile(dir() / k.archive);
    bytes[37 + 10] = static_cast<char>(bytes[37 + 10] ^ 0x40);
    WriteFile(dir() / "damaged.kav", bytes);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"d", "-pswordfish", "damaged.kav", "out"},
          std::vector<std::string>{"t", "-pswordfish", "damaged.kav"},
          std::vector<std::string>{"l", "-pswordfish", "damaged.kav"}}) {
      SCOPED_TRACE(std::string(k.archive) + ", " + command[0]);
      const Outcome o = Mkav(command);
      EXPECT_EQ(o.code, 3);
      const std::vector<std::string> said = Lines(o.err);
      ASSERT_EQ(said.size(), 2u) << o.err;
      EXPECT_EQ(said[0], "damaged.kav: the archive is damaged or was altered: its only chunk failed its "
                         "check, so nothing in it can be read");
      EXPECT_NE(said[1].find(k.advice), std::string::npos) << o.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir() / "out" / "secret.txt"));
}

TEST_F(PasswordTest, PromptHidesTheAnswerAndRestoresEcho) {
  PtySession session({"t", "enc.kav"}, dir());
  ASSERT_TRUE(session.WaitFor("Password for enc.kav: ")) << session.screen();
  EXPECT_FALSE(session.Echo());
  session.Type("swordfish\n");
  const Outcome o = session.Finish();
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out.find("swordfish"), std::string::npos) << "the password was echoed";
  EXPECT_NE(o.out.find(", all blocks OK"), std::string::npos) << o.out;
  EXPECT_TRUE(session.Echo());
}

TEST_F(PasswordTest, InterruptedPromptRestoresEcho) {
  PtySession session({"t", "enc.kav"}, dir());
  ASSERT_TRUE(session.WaitFor("Password for enc.kav: "));
  EXPECT_FALSE(session.Echo());
  session.Type("swo\x03");  // Ctrl-C
  const Outcome o = session.Finish();
  EXPECT_EQ(o.signal, SIGINT);
  EXPECT_TRUE(session.Echo());
}

TEST_F(PasswordTest, NewPasswordIsAskedTwice) {
  {
    PtySession session({"c", "-fast", "-p", "secret.txt", "again.kav"}, dir());
    ASSERT_TRUE(session.WaitFor("Password for the new archive: "));
    session.Type("one\n");
    ASSERT_TRUE(session.WaitFor("Again, to check it: "));
    session.Type("two\n");
    const Outcome o = session.Finish();
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.out.find("the passwords differ"), std::string::npos) << o.out;
    EXPECT_TRUE(session.Echo());
  }
  PtySession session({"c", "-fast", "-p", "secret.txt", "again.kav"}, dir());
  ASSERT_TRUE(session.WaitFor("Password for the new archive: "));
  session.Type("tuna\n");
  ASSERT_TRUE(session.WaitFor("Again, to check it: "));
  session.Type("tuna\n");
  const Outcome o = session.Finish();
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(Mkav({"t", "-ptuna", "again.kav"}).code, 0);
  // No terminal to ask on: the new archive's password cannot be had, and
  // the message says what is wanted, not that some archive is encrypted.
  const Outcome outcomes[] = {Mkav({"c", "-fast", "-p", "secret.txt", "third.kav"}),
                              Shell("echo tuna | \"$MKAV\" c -fast -p secret.txt third.kav")};
  for (const Outcome& piped : outcomes) {
    EXPECT_EQ(piped.code, 2);
    EXPECT_EQ(piped.err, "a password is needed to seal the new archive: give it after -p or type "
                         "it at a console\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir() / "third.kav"));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
