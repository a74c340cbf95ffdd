#include "core/files/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace mkav {
namespace {

TEST(WindowsName, EveryNameGetsAFormWindowsHolds) {
  const std::string cannot = "Windows names cannot hold ";
  const std::string end = "Windows names cannot end in a dot or a space";
  const auto device = [](const std::string& base) {
    return "Windows keeps the name " + base + " for a device";
  };
  struct Case {
    std::string name;
    std::string held;
    std::string why;
  };
  const Case cases[] = {
      // Names Windows holds stay as they are.
      {"file.txt", "file.txt", ""},
      {".profile", ".profile", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", ""},
      {" lead", " lead", ""},
      {"a.b.c", "a.b.c", ""},
      {"CONSOLE", "CONSOLE", ""},  // a device's name only as the whole base
      {"COM10", "COM10", ""},
      {"LPTX.txt", "LPTX.txt", ""},
      {"x.CON", "x.CON", ""},
      {"NULL.txt", "NULL.txt", ""},
      // A '\' is a byte of the name, never a separator.
      {"system-systemd\\x2dcryptsetup.slice", "system-systemd_x2dcryptsetup.slice",
       cannot + "'\\'"},
      {"..\\..\\x", ".._.._x", cannot + "'\\'"},
      {"App::Cpan.3perl", "App__Cpan.3perl", cannot + "':'"},
      {"C:x", "C_x", cannot + "':'"},
      {"q?.txt", "q_.txt", cannot + "'?'"},
      {"star*.txt", "star_.txt", cannot + "'*'"},
      {"lt<gt>.txt", "lt_gt_.txt", cannot + "'<' or '>'"},
      {"pipe|.txt", "pipe_.txt", cannot + "'|'"},
      {"quote\".txt", "quote_.txt", cannot + "'\"'"},
      {"a?b*c?d|", "a_b_c_d_", cannot + "'?', '*' or '|'"},
      {"tab\there\x1f", "tab_here_", cannot + "control characters"},
      {"\x7f" "del", "\x7f" "del", ""},  // DEL is no control character to Windows
      {"latin\xE9" "1", "latin_1", cannot + "bytes that are no UTF-8 text"},
      {"cut\xE2\x82", "cut__", cannot + "bytes that are no UTF-8 text"},
      {"\xED\xA0\x80", "___", cannot + "bytes that are no UTF-8 text"},  // a surrogate
      {"b?\x01\xFF", "b___", cannot + "'?', control characters or bytes that are no UTF-8 text"},
      // Dots and spaces at the end.
      {"dot.", "dot_", end},
      {"space ", "space_", end},
      {"mixed. .", "mixed___", end},
      {"...", "___", end},
      {"trail?.", "trail__", cannot + "'?'; " + end},
      // Device names, alone or before an extension, in any letter case.
      {"CON", "CON_", device("CON")},
      {"aux.txt", "aux_.txt", device("aux")},
      {"Prn.log", "Prn_.log", device("Prn")},
      {"COM1.log", "COM1_.log", device("COM1")},
      {"com0", "com0_", device("com0")},
      {"LPT9.x.y", "LPT9_.x.y", device("LPT9")},
      {"nul.tar.gz", "nul_.tar.gz", device("nul")},
      {"NUL .txt", "NUL_ .txt", device("NUL")},
      {"COM\xC2\xB9", "COM\xC2\xB9_", device("COM\xC2\xB9")},
      {"lpt\xC2\xB3.txt", "lpt\xC2\xB3_.txt", device("lpt\xC2\xB3")},
      {"COM\xC2\xB4", "COM\xC2\xB4", ""},  // no port has a superscript 4
      {"CON.", "CON_", end},  // its end made it another name already
      {"aux ", "aux_", end},
      {"C:ON", "C_ON", cannot + "':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = "stale";
    EXPECT_EQ(WindowsName(c.name, &why), c.held);
    EXPECT_EQ(why, c.why);
    // The form is final: Windows holds it as it stands.
    EXPECT_EQ(WindowsName(c.held, &why), c.held);
    EXPECT_EQ(why, "");
    EXPECT_EQ(WindowsName(c.name, nullptr), c.held);
  }
}

}  // namespace
}  // namespace mkav
