#include "toolkit/cfg_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "counting_alloc.h"
#include "test_temp_dir.h"

namespace {

std::string quoted(const byte_ref *r) {
  std::string s = "\"";
  for (int32_t i = 0; i < r->len; ++i) {
    unsigned char c = static_cast<unsigned char>(r->data[i]);
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s + "\"";
}

// Compact dump of a block: `name="text"`, `name={...}`, `name["e0","e1"]`, separated by spaces.
std::string dump(const cfg_block *b) {
  std::string s;
  for (const cfg_item *it = b->first; it != nullptr; it = it->next) {
    if (!s.empty()) s += ' ';
    s += std::string(it->name.data, static_cast<size_t>(it->name.len));
    if (it->type == CFG_ITEM_STRING) {
      s += "=" + quoted(it->value.str);
    } else if (it->type == CFG_ITEM_BLOCK) {
      s += "={" + dump(it->value.block) + "}";
    } else {
      s += "[";
      for (int32_t i = 0; i < it->value.array->count; ++i) s += (i ? "," : "") + quoted(it->value.array->elems[i]);
      s += "]";
    }
  }
  return s;
}

struct Parsed {
  int rc;
  std::string tree;
  std::string out;  // what the parser wrote to standard output
};

Parsed parse(const std::string &text, bool with_pwd = false) {
  cfg_text *p = cfg_text_new();
  if (p == nullptr) return {-2, "", ""};
  if (with_pwd) cfg_text_set(p, "pwd", 3, ".", 1);
  testing::internal::CaptureStdout();
  int rc = cfg_text_parse(p, text.data(), static_cast<int32_t>(text.size()));
  std::string out = testing::internal::GetCapturedStdout();
  Parsed r{rc, dump(p->root), out};
  cfg_text_delete(p);
  return r;
}

struct Case {
  const char *what;
  std::string text;
  const char *tree;    // expected tree when rc is 0
  const char *report;  // expected error report, or "" for success
};

void check(const Case &c, bool with_pwd) {
  Parsed r = parse(c.text, with_pwd);
  bool fails = c.report[0] != '\0';
  EXPECT_EQ(r.rc, fails ? -1 : 0) << c.what;
  EXPECT_EQ(r.out, c.report) << c.what;
  if (!fails) {
    EXPECT_EQ(r.tree, c.tree) << c.what;
  }
}

// Runs with the current directory set to a fresh temporary one, restored afterwards.
class CfgTextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    dir_ = test_temp_dir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_.c_str()), 0); }
  std::string old_, dir_;
};

}  // namespace

// Verifies the grammar on a table of texts: each gives the expected tree, or is rejected with
// the expected report (count of bytes before the rejected byte, those bytes escaped).
TEST(CfgText, TextsGiveTreesOrReports) {
  const Case cases[] = {
      {"plain assignment", "a=1;", "a=\"1\"", ""},
      {"space never splits a key", "a b = 1;", "ab=\"1\"", ""},
      {"space after unquoted value", "a = 1 ;", "", "(5,a = 1)\n"},
      {"quoted value with spaces", "a = \"x y\"  ;", "a=\"x y\"", ""},
      {"value starting with slash", "a=/x;", "", "(2,a=)\n"},
      {"value starting with backslash", "a=\\x41;", "", "(2,a=)\n"},
      {"quoted slash value", "a=\"/x\";", "a=\"/x\"", ""},
      {"dot-slash value", "a=./x/y.cfg;", "a=\"./x/y.cfg\"", ""},
      {"last statement without ;", "a=1;b=2", "a=\"1\"", ""},
      {"unclosed quote dropped", "a=1;b=\"2;", "a=\"1\"", ""},
      {"nil removes", "a=1;b=2;a=nil;", "b=\"2\"", ""},
      {"nil of a missing key", "a=nil;b=1;", "b=\"1\"", ""},
      {"quoted nil removes", "a=1;a=\"nil\";", "", ""},
      {"reassignment keeps place", "a=1;b=2;a=3;", "a=\"3\" b=\"2\"", ""},
      {"blocks of one name merge", "x={a=1;}x={b=2;}", "x={a=\"1\" b=\"2\"}", ""},
      {"nested blocks", "s={t={u=1;}v=2;}w=3;", "s={t={u=\"1\"} v=\"2\"} w=\"3\"", ""},
      {"blocks left open stay", "s={t={u=1;", "s={t={u=\"1\"}}", ""},
      {"block replaces a string", "a=1;a={b=2;}", "a={b=\"2\"}", ""},
      {"string replaces a block", "a={b=2;}a=1;", "a=\"1\"", ""},
      {"} at top level", "a=1;}", "", "(4,a=1;)\n"},
      {"reference from enclosing block", "a=1; s={b=x${ a }2;}", "a=\"1\" s={b=\"x12\"}", ""},
      {"reference to nothing", "b=${zz};", "", "(6,b=${zz)\n"},
      {"reference to a later key", "b=${a};a=1;", "", "(5,b=${a)\n"},
      {"$ without {", "b=$a;", "", "(3,b=$)\n"},
      {"$ inside quotes", "b=\"${a}\";", "b=\"${a}\"", ""},
      {"array with dropped empty element", "a=[1, 2, \"x y\", , x]", "a[\"1\",\"2\",\"x y\",\"x\"]", ""},
      {"empty array", "a=[]", "a[]", ""},
      {"one empty quoted element", "a=[\"\"]", "a[\"\"]", ""},
      {"element escapes are literal", "a=[\"x\\\"y\", '\\n']", "a[\"x\\x22y\",\"n\"]", ""},
      {"reference in element", "v=7; a=[${v}x, 'q']", "v=\"7\" a[\"7x\",\"q\"]", ""},
      {"junk after element", "a=[\"x\" y]", "", "(7,a=[\"x\" )\n"},
      {"quoted escapes", "a=\"\\x41\\101\\n\\t\\q\\\"\";", "a=\"AA\\x0a\\x09q\\x22\"", ""},
      {"unquoted escape", "a=b\\x41c;", "a=\"bAc\"", ""},
      {"octal escape kept to 8 bits", "a=b\\777;", "a=\"b\\xff\"", ""},
      {"short octal escape", "a=b\\1;", "", "(5,a=b\\1)\n"},
      {"bad hex escape", "a=b\\xg1;", "", "(5,a=b\\x)\n"},
      {"tab in report", "a\t= 1 ;", "", "(5,a\\x09= 1)\n"},
      {"high byte skipped, escaped in report", "\xff" "a = 1 ;", "", "(6,\\xffa = 1)\n"},
      {"quoted key with spaces", "\"a b\" junk = 1;", "a b=\"1\"", ""},
      {"value starting with quote mark", "a='x';", "", "(2,a=)\n"},
      {"bad key byte", "a+=1;", "", "(1,a)\n"},
      {"every key and value byte class", "a!'_-.:9 = Z:_-./0;", "a!'_-.:9=\"Z:_-./0\"", ""},
      {"! inside an unquoted value", "a=b!;", "", "(3,a=b)\n"},
      {"high byte inside an unquoted value", "a=b\xe9;", "", "(3,a=b)\n"},
      {"junk after quoted value", "a=\"x\" y;", "", "(6,a=\"x\" )\n"},
      {"comment line", "#hello ; a=1;\nb=2;", "b=\"2\"", ""},
      {"spaced include is a comment", "# include \"x\";\nb=2;", "b=\"2\"", ""},
  };
  for (const Case &c : cases) check(c, false);
}

// Verifies that values are zero-terminated heap copies, ready for atoi/strtod, and that long
// values and arrays grow past the initial buffer and array capacities intact.
TEST(CfgText, ValuesAreTerminatedAndGrow) {
  std::string big(5000, 'v');
  std::string text = "n = 42; f = \"-1.5e3\"; big = " + big + "; arr = [";
  for (int i = 0; i < 100; ++i) text += std::to_string(i) + ",";
  text += "]";
  cfg_text *p = cfg_text_new();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(cfg_text_parse(p, text.data(), static_cast<int32_t>(text.size())), 0);
  byte_ref *n = cfg_find_string(p->root, "n", 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->len, 2);
  EXPECT_EQ(n->data[2], '\0');
  EXPECT_EQ(std::atoi(n->data), 42);
  EXPECT_EQ(std::strtod(cfg_find_string(p->root, "f", 1)->data, nullptr), -1500.0);
  byte_ref *b = cfg_find_string(p->root, "big", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->data, static_cast<size_t>(b->len)), big);
  ASSERT_NE(p->root->last, nullptr);
  cfg_array *a = p->root->last->value.array;
  ASSERT_EQ(p->root->last->type, CFG_ITEM_ARRAY);
  ASSERT_EQ(a->count, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(std::string(a->elems[i]->data), std::to_string(i));
  cfg_text_delete(p);
}

// Verifies lookups: a key missing from a section is found in the enclosing ones up to the top;
// an item of the wrong type sends the search to the parent; a null block gives null.
TEST(CfgText, LookupsWalkOutward) {
  const char text[] = "top=1; k=outer; config={ k=inner; nr_config={ x=2; } input=3; } input={ y=4; }";
  cfg_text *p = cfg_text_new();
  ASSERT_EQ(cfg_text_parse(p, text, sizeof text - 1), 0);
  cfg_block *config = cfg_find_block(p->root, "config", 6);
  ASSERT_NE(config, nullptr);
  cfg_block *nr = cfg_find_block(config, "nr_config", 9);
  ASSERT_NE(nr, nullptr);
  EXPECT_STREQ(cfg_find_string(nr, "top", 3)->data, "1");
  EXPECT_STREQ(cfg_find_string(nr, "k", 1)->data, "inner");
  EXPECT_STREQ(cfg_find_string(p->root, "k", 1)->data, "outer");
  EXPECT_EQ(cfg_find_string(nr, "nr_config", 9), nullptr);   // a block, nowhere a string
  cfg_block *input = cfg_find_block(nr, "input", 5);         // a string in config, a block at the top
  ASSERT_NE(input, nullptr);
  EXPECT_STREQ(cfg_find_string(input, "y", 1)->data, "4");
  EXPECT_EQ(cfg_find_block(p->root, "missing", 7), nullptr);
  EXPECT_EQ(cfg_find_string(nullptr, "top", 3), nullptr);
  EXPECT_EQ(cfg_find_block(nullptr, "config", 6), nullptr);
  EXPECT_EQ(cfg_find_string(p->root, "Top", 3), nullptr);    // names are case-sensitive
  cfg_text_delete(p);
}

// Verifies cfg_text_set: it assigns in the root (visible to references), "nil" removes, and a
// later parse starts again at the root with no block open.
TEST(CfgText, SetAndRepeatedParse) {
  cfg_text *p = cfg_text_new();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cfg_text_set(p, "pwd", 3, ".", 1), 0);
  const char text[] = "s={ file = ${pwd}/x.cfg; t={";
  ASSERT_EQ(cfg_text_parse(p, text, sizeof text - 1), 0);
  EXPECT_EQ(dump(p->root), "pwd=\".\" s={file=\"./x.cfg\" t={}}");
  testing::internal::CaptureStdout();
  EXPECT_EQ(cfg_text_parse(p, "}", 1), -1);  // the blocks left open by the first text are closed
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(0,)\n");
  EXPECT_EQ(cfg_text_parse(p, "u=1;", 4), 0);
  EXPECT_EQ(cfg_text_set(p, "pwd", 3, "nil", 3), 0);
  EXPECT_EQ(dump(p->root), "s={file=\"./x.cfg\" t={}} u=\"1\"");
  testing::internal::CaptureStdout();
  EXPECT_EQ(cfg_text_parse(p, "", 0), -1);
  EXPECT_EQ(cfg_text_parse(p, nullptr, 4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  cfg_text_delete(p);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cfg_text_parse(nullptr, "a=1;", 4), -1);
  EXPECT_EQ(cfg_text_set(nullptr, "a", 1, "1", 1), -1);
  testing::internal::GetCapturedStdout();
  cfg_text_delete(nullptr);
}

// Verifies includes with real files: the file is parsed into the current block with pwd set
// to its directory part, and pwd gets its own value back afterwards (moved to the end).
TEST_F(CfgTextFiles, IncludeSetsAndRestoresPwd) {
  ASSERT_EQ(mkdir("sub", 0700), 0);
  ASSERT_TRUE(test_write_file("plain.cfg", "p_seen = \"${pwd}\"; p = [${pwd}] ;"));
  ASSERT_TRUE(test_write_file("dot.cfg", "d_seen = ${pwd}/dot;"));
  ASSERT_TRUE(test_write_file("sub/outer.cfg", "o_seen = ${pwd}; #include ${pwd}/leaf.cfg;\n"));
  ASSERT_TRUE(test_write_file("sub/leaf.cfg", "l_seen = ${pwd};"));
  ASSERT_TRUE(test_write_file("empty.cfg", ""));
  const Case cases[] = {
      {"no slash: empty pwd inside", "#include \"plain.cfg\";", "p_seen=\"${pwd}\" p[] pwd=\".\"", ""},
      {"pwd reference", "#include ${pwd}/dot.cfg;", "d_seen=\"./dot\" pwd=\".\"", ""},
      {"nested directory", "s={ #include \"sub/outer.cfg\"; }",
       "pwd=\".\" s={o_seen=\"sub\" l_seen=\"sub\"}", ""},
      {"empty file", "#include empty.cfg; a=1;", "pwd=\".\" a=\"1\"", ""},
      {"missing file", "#include \"none.cfg\";", "", "(19,#include \"none.cfg\")\n"},
  };
  for (const Case &c : cases) check(c, true);
  std::string abs = dir_ + "/dot.cfg";
  Parsed r = parse("#include \"" + abs + "\";", true);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tree, "d_seen=\"" + dir_ + "/dot\" pwd=\".\"");
}

// Verifies include failures: a failing included text reports first, then the including text
// up to the ; of the directive; a name that is no regular file fails at once; a text that
// includes itself stops at the nesting bound.
TEST_F(CfgTextFiles, IncludeFailures) {
  ASSERT_TRUE(test_write_file("bad.cfg", "x = 1 ;"));
  ASSERT_TRUE(test_write_file("self.cfg", "#include self.cfg;"));
  Parsed r = parse("a=1;\n#include bad.cfg;", true);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "(5,x = 1)\n(21,a=1;\\x0a#include bad.cfg)\n");

  // only a regular file is a text: a FIFO without a writer fails at once instead of blocking,
  // a folder and a device (which would read as an empty text) are the directive's error too
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkdir("folder", 0700), 0);
  for (const std::string name : {"fifo", "folder", "/dev/null"}) {
    r = parse("#include \"" + name + "\";", true);
    EXPECT_EQ(r.rc, -1) << name;
    EXPECT_EQ(r.out, "(" + std::to_string(name.size() + 11) + ",#include \"" + name + "\")\n") << name;
  }

  r = parse("#include self.cfg;", true);
  EXPECT_EQ(r.rc, -1);
  std::string inner = "(17,#include self.cfg)\n";
  std::string expected;
  for (int i = 0; i < 17; ++i) expected += inner;  // the bound, then every including text
  EXPECT_EQ(r.out, expected);
}

// Verifies that an allocation failure at any step of creating the parser or parsing gives null
// or -1 and leaks nothing, and that with enough memory the same text parses.
TEST(CfgText, AllocationFailureAtEveryStep) {
  std::string text = "a=1; s={ b=[1,2,3,4,5,6,7,8,9,10,11,12]; t={ c=\"" + std::string(3000, 'c') + "\"; } }";
  for (int i = 0; i < 300; ++i) text += "k" + std::to_string(i) + "=v;";
  counting_alloc_install();
  bool completed = false;
  for (long fail = 1; !completed && fail < 200; ++fail) {
    counting_alloc_reset(fail);
    cfg_text *p = cfg_text_new();
    if (p != nullptr) {
      testing::internal::CaptureStdout();
      completed = cfg_text_parse(p, text.data(), static_cast<int32_t>(text.size())) == 0;
      testing::internal::GetCapturedStdout();
    }
    cfg_text_delete(p);
    EXPECT_EQ(counting_alloc_live(), 0) << "failing request " << fail;
  }
  counting_alloc_remove();
  EXPECT_TRUE(completed);
}
