/*
 * Checks the config reader from text to final value. Strings or temporary files are parsed into a
 * document, which is flattened to one line of text or queried for option names and expanded
 * values, and the outcome is compared with a literal. Most checks are tables of named cases run
 * through small helpers that turn a failure into text too, so one string comparison covers both
 * outcomes. Expansion works on a document already parsed, so references stay raw in the flattened
 * form. The file tests share a fixture that writes their input, and they expect the same results
 * as parsing the text directly.
 */
#include "config/ini.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include "../support/kit.hpp"

#include <string>
#include <vector>

namespace kwol {
namespace {

// The whole document, one section or option per line, line feeds in values shown as "\n".
std::string dump(const ConfigDocument& doc) {
  // Everything is joined on a single line: a section in brackets, then a space, name, equals sign,
  // value and semicolon for each of its options. Expected strings therefore begin with [DEFAULT]
  // even for empty input.
  std::string out;
  for (const auto& [section, options] : doc.sections()) {
    out += "[" + section + "]";
    for (const auto& [name, value] : options) {
      out += " " + name + "=";
      // Only the line feed is rewritten, which makes the joins of a continued value visible. A
      // carriage return passes through as it is, and the lone CR case relies on that.
      for (char c : value) out += c == '\n' ? std::string("\\n") : std::string(1, c);
      out += ";";
    }
  }
  return out;
}

// Folds success and failure into one string. The name test.ini shows up only in the message for a
// line that is too long; the message for a line that cannot be parsed quotes the line instead.
std::string parsed(std::string_view content) {
  Result<ConfigDocument> doc = parseConfig(content, "test.ini");
  return doc ? dump(doc.value()) : "error: " + doc.error().text;
}

// One row of a parser table. The expected text is the flattened document in the table of good
// input, and the bare message in the table of failures, where the loop adds the "error: " prefix.
struct Case {
  const char* name;
  std::string content;
  std::string expected;
};

TEST(ParseConfig, ClassifiesLines) {
  // In the long continuation case, a starts as "one"; the empty line and the three comment lines
  // add nothing, then "two" (its comment cut) and "three" are each appended after a line feed. The
  // zero width space literals are split before b because a hex escape swallows every hex digit
  // that follows, and b is one.
  const std::vector<Case> cases = {
      {"empty file", "", "[DEFAULT]"},
      {"options before any header go to DEFAULT", "a = 1\nb=2", "[DEFAULT] a=1; b=2;"},
      {"header with spaces inside", "[ topicArr ]\na=1", "[DEFAULT][topicArr] a=1;"},
      {"section names keep their case", "[TopicArr]\na=1", "[DEFAULT][TopicArr] a=1;"},
      {"comment cut needs a blank before", "[s]\na = b ; c\nd = b;c\ne=b#c\nf = x\t# y",
       "[DEFAULT][s] a=b; d=b;c; e=b#c; f=x;"},
      {"first of = and : separates", "[s]\na: b = c\nd = b: c\ne =\nf = =x",
       "[DEFAULT][s] a=b = c; d=b: c; e=; f==x;"},
      {"names keep inner spaces and # ;", "a b = 1\nc#d;e = 2", "[DEFAULT] a b=1; c#d;e=2;"},
      {"later definition replaces", "[s]\na=1\na=2", "[DEFAULT][s] a=2;"},
      {"section named twice collects both", "[s]\na=1\n[t]\nx=0\n[s]\nb=2",
       "[DEFAULT][s] a=1; b=2;[t] x=0;"},
      {"empty header returns to DEFAULT", "[s]\na=1\n[]\nb=2\n[ \t]\nc=3",
       "[DEFAULT] b=2; c=3;[s] a=1;"},
      {"DEFAULT header allows continuations", "x=1\n[DEFAULT]\ny=2\n  more",
       "[DEFAULT] x=1; y=2\\nmore;"},
      {"continuation over empty and comment lines",
       "[s]\na = one\n\n# c\n  ; c2\n\t# c3\n\ttwo  ; cut\n   three",
       "[DEFAULT][s] a=one\\ntwo\\nthree;"},
      {"continuation holding = and :", "[s]\na=1\n b = 2: x", "[DEFAULT][s] a=1\\nb = 2: x;"},
      {"empty value continued", "[s]\na =\n  x", "[DEFAULT][s] a=\\nx;"},
      {"indented comments ignored in any state", "  # x\n\t; y\n[s]\n ;z\na=1",
       "[DEFAULT][s] a=1;"},
      {"CR LF line ends", "[s]\r\na = b\r\nc=d\r\n", "[DEFAULT][s] a=b; c=d;"},
      {"lone CR is content", "[s]\na=b\rc\n", "[DEFAULT][s] a=b\rc;"},
      {"last line without line feed", "[s]\na=1\nb=2", "[DEFAULT][s] a=1; b=2;"},
      {"Unicode white space trimmed",
       "[\xE3\x80\x80s\xC2\xA0]\na\xE2\x80\x8A=\xC2\x85 b\xE2\x80\xA8\xE1\x9A\x80\xE2\x81\x9F",
       "[DEFAULT][s] a=b;"},
      {"zero width space is no white space",
       "a = \xE2\x80\x8B"
       "b\xE2\x80\x8B",
       "[DEFAULT] a=\xE2\x80\x8B"
       "b\xE2\x80\x8B;"},
      {"lone lead byte is content", "a = b\xC2", "[DEFAULT] a=b\xC2;"},
      {"vertical tab is no indentation", "[s]\na=1\n\vb=2", "[DEFAULT][s] a=1; b=2;"},
      {"empty name set and no continuation after it", "\v=x", "[DEFAULT] =x;"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.content), c.expected) << c.name;
}

// The line's number comes after the text, which stays whole at its start.
TEST(ParseConfig, FailsOnFirstBadLine) {
  const std::vector<Case> cases = {
      {"unclosed header", "[topicArr", "could not parse line: [topicArr (line 1)"},
      {"separator first", "=x", "could not parse line: =x (line 1)"},
      {"colon first", "[s]\n:x", "could not parse line: :x (line 2)"},
      {"no separator", "novalue", "could not parse line: novalue (line 1)"},
      {"indented after header", "[s]\n  a=1", "could not parse line:   a=1 (line 2)"},
      {"indented before any header", "a=1\n\tb", "could not parse line: \tb (line 2)"},
      {"indented after empty header", "[s]\na=1\n[]\nb=2\n c", "could not parse line:  c (line 5)"},
      {"indented header", " [s]", "could not parse line:  [s] (line 1)"},
      {"byte order mark before header", "\xEF\xBB\xBF[s]\na=1",
       "could not parse line: \xEF\xBB\xBF[s] (line 1)"},
      {"text shown prepared", "  bad ; x \t\n", "could not parse line:   bad (line 1)"},
      {"first failure wins", "[s]\nbad\nworse", "could not parse line: bad (line 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.content), "error: " + c.expected) << c.name;
}

TEST(ParseConfig, LineLengthLimit) {
  const std::string ok(65535, 'x');
  const std::string over(65536, 'x');
  // The first two fill characters give way to "a=", so the option line is exactly as long as the
  // fill: 65535 bytes for ok, 65536 for over.
  auto option = [](const std::string& fill) { return "[s]\na=" + fill.substr(2); };
  const std::string tooLong =
      "error: line 2 of test.ini is too long: the limit is 65535 bytes before the line feed";

  EXPECT_EQ(parsed(option(ok) + "\n"), "[DEFAULT][s] a=" + ok.substr(2) + ";");
  EXPECT_EQ(parsed(option(ok)), "[DEFAULT][s] a=" + ok.substr(2) + ";") << "last line";
  EXPECT_EQ(parsed(option(over) + "\n"), tooLong);
  EXPECT_EQ(parsed(option(over)), tooLong) << "last line";
  // The carriage return of a CR LF end counts.
  EXPECT_EQ(parsed(option(ok.substr(1)) + "\r\n"), "[DEFAULT][s] a=" + ok.substr(3) + ";");
  // The line is 65535 bytes plus the carriage return, 65536 in all, so it fails. The check before
  // it starts from 65534 bytes, reaches 65535 with the carriage return and passes.
  EXPECT_EQ(parsed(option(ok) + "\r\n"), tooLong);
  // Lines are taken in order: a bad line before a long one decides.
  EXPECT_EQ(parsed("bad\n" + over), "error: could not parse line: bad (line 1)");
}

TEST(ParseConfig, ResultDoesNotDependOnPieces) {
  // The third text has two lines exactly at the limit: 2 + 65532 + 1 for the carriage return, and
  // 2 + 65533 without a line feed. The second and fourth must fail, each on a last line that has
  // no line feed.
  const std::vector<std::string> contents = {
      "[s]\r\na = 1 ; c\n\n  two\r\nb=\xC2\xA0x\n[t]\nc:3",
      "[s]\na=1\n\tb\n[]\n  c",
      "x=" + std::string(65532, 'y') + "\r\n" + "z=" + std::string(65533, 'w'),
      "a=1\n" + std::string(65536, 'q'),
  };
  for (const std::string& content : contents) {
    const std::string whole = parsed(content);
    // Pieces of one byte split the CR LF pairs and the two-byte white space, so the parser has to
    // carry unfinished lines and characters from one call to the next.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      ConfigParser parser("test.ini");
      Status st;
      // Feeding stops at the first failure, yet finish() is still called and must give that same
      // error. A bad last line without a line feed may come to light only there.
      for (size_t i = 0; i < content.size() && st; i += cut) {
        st = parser.feed(std::string_view(content).substr(i, cut));
      }
      Result<ConfigDocument> doc = parser.finish();
      EXPECT_EQ(doc ? dump(doc.value()) : "error: " + doc.error().text, whole)
          << "pieces of " << cut;
    }
  }
}

TEST(ParseConfig, WorkedExample) {
  const std::string content =
      "; watcher settings\n"
      "root = /data\n"
      "[ topicArr ]\n"
      "dirname1 = %(root)s/www    # web tree\n"
      "dirname2: /srv/upload\n"
      "ipaddr = ${HOSTNAME}\n"
      "note = first part\n"
      "\n"
      "\tsecond part ; old\n"
      "dirname3 =\n"
      "dirname4 = /srv/more\n";
  Result<ConfigDocument> doc = parseConfig(content, "config.ini");
  ASSERT_TRUE(doc) << doc.error().text;
  // The references are still unexpanded here, and the options come in order of name, not of the
  // file: ipaddr follows dirname4 although it was written before dirname3.
  EXPECT_EQ(dump(doc.value()),
            "[DEFAULT] root=/data;[topicArr] dirname1=%(root)s/www; dirname2=/srv/upload; "
            "dirname3=; dirname4=/srv/more; ipaddr=${HOSTNAME}; note=first part\\nsecond part;");
  std::vector<std::string> names = listOptions(doc.value(), "topicArr");
  EXPECT_EQ(names, (std::vector<std::string>{"dirname1", "dirname2", "dirname3", "dirname4",
                                             "ipaddr", "note"}));
  Result<std::string> v = expandValue(doc.value(), "topicArr", "dirname1");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v.value(), "/data/www");
}

// Fixture for tests that need real files. The alias below it gives the suite its name, LoadConfig.
class TempDir : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // The leading colons are needed: inside this method a plain write would find the method
    // itself, not the system call.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
  }
  // Must stay declared before dir_, whose initializer reads the path from it; members are
  // initialized in the order of declaration.
  testkit::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

using LoadConfig = TempDir;

TEST_F(LoadConfig, ReadsFileAcrossBlocks) {
  // Long enough for several reads, with lines crossing the block boundaries.
  std::string content = "[topicArr]\n";
  for (int i = 0; i < 3000; ++i)
    content += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\r\n";
  // At 40007 bytes the line is within the limit, and it has no line feed, so the end of the file
  // must complete it. It is also the one option beyond the 3000 of the loop, hence 3001 below.
  content += "long = " + std::string(40000, 'z');
  Result<ConfigDocument> doc = loadConfig(write("c.ini", content));
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ(dump(doc.value()), parsed(content));
  EXPECT_EQ(doc.value().section("topicArr")->size(), 3001u);
}

TEST_F(LoadConfig, ReportsSystemFailures) {
  const std::string missing = dir_ + "/none.ini";
  Result<ConfigDocument> doc = loadConfig(missing);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text, "open " + missing + ": no such file or directory");

  // A directory can be opened for reading, so the failure comes from the first read, and the
  // message says "read" rather than "open".
  doc = loadConfig(dir_);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text, "read " + dir_ + ": is a directory");

  doc = loadConfig("");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text, "open : no such file or directory");

  const std::string path = write("long.ini", "a=1\n" + std::string(70000, 'x'));
  doc = loadConfig(path);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text,
            "line 2 of " + path + " is too long: the limit is 65535 bytes before the line feed");

  // Root may read a file whatever its mode, so the refusal can be provoked only as another user.
  if (geteuid() != 0) {
    const std::string locked = write("locked.ini", "a=1\n");
    chmod(locked.c_str(), 0);
    doc = loadConfig(locked);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text, "open " + locked + ": permission denied");
  }
}

TEST_F(LoadConfig, DescriptorIsNotLeaked) {
  const std::string good = write("good.ini", "a=1\n");
  const std::string bad = write("bad.ini", "bad\n");
  // The system hands out the lowest free descriptor number. If a load below left one open, the
  // same open afterwards would give a higher number. The rounds cover a good file, a parse failure
  // and a read failure.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(loadConfig(good));
    EXPECT_FALSE(loadConfig(bad));
    EXPECT_FALSE(loadConfig(dir_));
  }
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(after, before);
}

struct ExpandCase {
  const char* name;
  std::string content;
  std::string section, option;
  std::string expected;  // "error: ..." for a failure
};

// A parse failure gets a prefix of its own, so a mistake in a case's content cannot pass for an
// expected expansion error.
std::string expanded(const std::string& content, const std::string& section,
                     const std::string& option) {
  Result<ConfigDocument> doc = parseConfig(content, "test.ini");
  if (!doc) return "parse error: " + doc.error().text;
  Result<std::string> v = expandValue(doc.value(), section, option);
  return v ? v.value() : "error: " + v.error().text;
}

// For n = 2 this gives v = %(o0)s%(o1)s with o0 = x and o1 = x: exactly n substitutions, no cycle,
// and a result of n times x.
std::string manyReferences(int n) {
  std::string content = "[s]\nv = ";
  for (int i = 0; i < n; ++i) content += "%(o" + std::to_string(i) + ")s";
  for (int i = 0; i < n; ++i) content += "\no" + std::to_string(i) + " = x";
  return content;
}

TEST(ExpandValue, OptionReferences) {
  const std::string cycle =
      "error: Possible cycle while unfolding variables: max depth of 200 reached";
  // The cycle error comes from a count of substitutions, not from finding a loop: 199 harmless
  // references succeed and 200 fail. Results are scanned again, so %(%(a)s)s first becomes %(b)s
  // and then /data, and text from two values can join into a new reference. An empty option counts
  // as not found, and still hides one of the same name in DEFAULT.
  const std::vector<ExpandCase> cases = {
      {"no reference", "[s]\na = plain", "s", "a", "plain"},
      {"from DEFAULT", "root=/data\n[s]\na = %(root)s/www", "s", "a", "/data/www"},
      {"section before DEFAULT", "r=/d\n[s]\nr=/s\na=%(r)s", "s", "a", "/s"},
      {"option itself from DEFAULT", "a=%(r)s\n[s]\nr=/s", "s", "a", "/s"},
      {"targets expanded by rescanning", "[s]\na=%(b)s!\nb=%(c)s%(c)s\nc=x", "s", "a", "xx!"},
      {"nested", "[s]\na = b\nb = /data\nv = %(%(a)s)s", "s", "v", "/data"},
      {"substitution joins into a new reference", "[s]\np = %(\nv = %(p)sname)s\nname = N", "s",
       "v", "N"},
      {"joins across two substitutions", "[s]\nv = %(a)s%(b)s\na = %(\nb = c)s\nc = C", "s", "v",
       "C"},
      {"incomplete references stay", "[s]\nv = 50%(approx) %()s %(a b)s %(a)x ${}", "s", "v",
       "50%(approx) %()s %(a b)s %(a)x ${}"},
      {"name characters", "[s]\nv = %(A.b-c_9)s\nA.b-c_9 = ok", "s", "v", "ok"},
      {"names are case sensitive", "[s]\nv = %(A)s\na = x", "s", "v", "error: Option not found: A"},
      {"undefined", "[s]\nv = %(x)s", "s", "v", "error: Option not found: x"},
      {"empty target", "[s]\nv = %(e)s\ne =", "s", "v", "error: Option not found: e"},
      {"empty target hides DEFAULT", "e=d\n[s]\nv = %(e)s\ne =", "s", "v",
       "error: Option not found: e"},
      {"missing option", "[s]\na=1", "s", "nope", "error: Option not found: nope"},
      {"self reference", "[s]\na = %(a)s", "s", "a", cycle},
      {"two-step cycle", "[s]\na = %(b)s\nb = x%(a)s", "s", "a", cycle},
      {"199 substitutions", manyReferences(199), "s", "v", std::string(199, 'x')},
      {"200 substitutions", manyReferences(200), "s", "v", cycle},
  };
  for (const ExpandCase& c : cases) {
    EXPECT_EQ(expanded(c.content, c.section, c.option), c.expected) << c.name;
  }
}

TEST(ExpandValue, EnvironmentReferences) {
  ASSERT_EQ(setenv("KWOL_T_HOST", "host-1", 1), 0);
  ASSERT_EQ(setenv("KWOL_T_EMPTY", "", 1), 0);
  // Environment references are resolved after option references, so this value stays as the
  // literal %(a)s even though the section defines a.
  ASSERT_EQ(setenv("KWOL_T_OPT", "%(a)s", 1), 0);
  ASSERT_EQ(setenv("KWOL_T_CHAIN", "${KWOL_T_HOST}", 1), 0);
  ASSERT_EQ(setenv("KWOL_T_X", "x", 1), 0);
  // The variable could be inherited from the environment the tests run in, and the unset case
  // needs it absent.
  unsetenv("KWOL_T_UNSET");
  // Together the two strings need 398 substitutions, which succeeds only because option and
  // environment references are counted separately. One more environment reference makes 200 of
  // that kind and fails.
  std::string options, many;
  for (int i = 0; i < 199; ++i) options += "%(o)s";
  for (int i = 0; i < 199; ++i) many += "${KWOL_T_X}";
  const std::vector<ExpandCase> cases = {
      {"set", "[s]\nv = ${KWOL_T_HOST}:80", "s", "v", "host-1:80"},
      {"unset", "[s]\nv = ${KWOL_T_UNSET}", "s", "v", "error: Option not found: KWOL_T_UNSET"},
      {"empty", "[s]\nv = ${KWOL_T_EMPTY}", "s", "v", "error: Option not found: KWOL_T_EMPTY"},
      {"after option references", "[s]\nv = %(h)s\nh = ${KWOL_T_HOST}", "s", "v", "host-1"},
      {"value not searched for option references", "[s]\nv = ${KWOL_T_OPT}\na = no", "s", "v",
       "%(a)s"},
      {"value searched for environment references", "[s]\nv = ${KWOL_T_CHAIN}", "s", "v", "host-1"},
      {"a count of its own", "[s]\nv = " + options + many + "\no = y", "s", "v",
       std::string(199, 'y') + std::string(199, 'x')},
      {"200 fail", "[s]\nv = " + many + "${KWOL_T_X}", "s", "v",
       "error: Possible cycle while unfolding variables: max depth of 200 reached"},
  };
  for (const ExpandCase& c : cases) {
    EXPECT_EQ(expanded(c.content, c.section, c.option), c.expected) << c.name;
  }
}

TEST(ListOptions, GivesOnlyTheSectionsOwnNames) {
  // The names are written as b, a and expected as a, b. The option d of DEFAULT must not be listed
  // for s, although expansion in s would find it.
  Result<ConfigDocument> doc = parseConfig("d=1\n[s]\nb=2\na=3\n[t]\nc=4", "test.ini");
  ASSERT_TRUE(doc);
  EXPECT_EQ(listOptions(doc.value(), "s"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listOptions(doc.value(), "DEFAULT"), (std::vector<std::string>{"d"}));
}

}  // namespace
}  // namespace kwol
