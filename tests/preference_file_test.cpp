// SPDX-License-Identifier: GPL-3.0-or-later
// The preference store: reading, lookup and the exact bytes of the rewrite.
#include "app/preference_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::kUtf8Bom;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// One row of the rewrite table. `before` is put on disk, `writes` are applied in their order
// between Open and Close, and `after` is the whole expected file, byte for byte.
struct RewriteCase {
  const char* name;
  std::string before;
  std::vector<std::pair<std::string, int64_t>> writes;
  std::string after;
};

TEST(PreferenceFileTest, RewritesTheWholeFile) {
  // Several rules meet in these rows. A file with content comes back with the UTF-8 mark and an
  // empty line in front, while an empty file gets neither. Keys below a group header are not
  // matched: writing x = 5 to a file with x = 1 under [Main] adds a new x above the header and
  // leaves the old one at 1.
  const RewriteCase cases[] = {
      {"bare key without blanks or mark", "key=5", {{"key", 9}}, kUtf8Bom + "\nkey = 9\n"},
      {"windows line endings", "; c\r\na=1\r\n\r\nb=2\r\n", {{"b", 3}}, kUtf8Bom + "\n; c\na = 1\nb = 3\n"},
      {"comment gains one blank", ";note\n", {{"k", 1}}, kUtf8Bom + "\n; note\nk = 1\n"},
      {"comment with two blanks unchanged", ";  word\n", {{"k", 1}}, kUtf8Bom + "\n;  word\nk = 1\n"},
      {"text after a group header is lost", "[Main] junk\n", {{"k", 1}}, kUtf8Bom + "\nk = 1\n[Main]\n"},
      {"trailing blanks of a value stay", "a = x \t\n", {{"k", -1}}, kUtf8Bom + "\na = x \t\nk = -1\n"},
      {"word without equals", "word\nb=2\n", {{"b", 12}}, kUtf8Bom + "\nword = \nb = 12\n"},
      {"blank-only lines vanish", "  \t\nk=1\n\n", {{"k", 2}}, kUtf8Bom + "\nk = 2\n"},
      {"leading blanks before keys", "  \tk  = 1\n", {{"K", 4}}, kUtf8Bom + "\nK = 4\n"},
      {"empty file gets no mark", "", {{"k", 1}}, "k = 1\n"},
      {"a lone mark stays", kUtf8Bom, {{"k", 1}}, kUtf8Bom + "\nk = 1\n"},
      {"latin-1 becomes utf-8",
       "; Gr\xF6\xDF"
       "e\n",
       {{"k", 1}},
       kUtf8Bom + "\n; Gr\xC3\xB6\xC3\x9F"
                  "e\nk = 1\n"},
      {"utf-8 with mark is kept",
       kUtf8Bom + "; Gr\xC3\xB6\xC3\x9F"
                  "e\n",
       {{"k", 1}},
       kUtf8Bom + "\n; Gr\xC3\xB6\xC3\x9F"
                  "e\nk = 1\n"},
      {"new keys go before the first group",
       "; c\n[Main]\nx = 1\n",
       {{"x", 5}, {"y", 6}},
       kUtf8Bom + "\n; c\nx = 5\ny = 6\n[Main]\nx = 1\n"},
      {"list beginning with a group", "[G]\n", {{"k", 1}}, kUtf8Bom + "\nk = 1\n[G]\n"},
      {"first of duplicate keys is written", "k=1\nk=2\n", {{"K", 3}}, kUtf8Bom + "\nK = 3\nk = 2\n"},
      {"longer old content is cut",
       "a = 1234567890123\n; a long comment line\n",
       {{"a", 1}},
       kUtf8Bom + "\na = 1\n; a long comment line\n"},
      {"caller's spelling replaces the key",
       "outputimagequalirate = 3\n",
       {{"OutputImageQualiRate", 3}},
       kUtf8Bom + "\nOutputImageQualiRate = 3\n"},
      {"extremes", "", {{"a", INT64_MIN}, {"b", INT64_MAX}}, "a = -9223372036854775808\nb = 9223372036854775807\n"},
  };
  TempDir dir;
  // All rows share one path, so a row whose new text is shorter than the old one also shows that
  // no tail of the old content survives.
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("prefs.dat");
    WriteFileText(path, c.before);
    PreferenceFile store;
    EXPECT_TRUE(store.Open(path));
    for (const auto& [key, value] : c.writes) store.WriteInteger(key, value);
    // Written values reach the disk when the store is closed, so the file is compared only after
    // this call.
    store.Close();
    EXPECT_EQ(ReadFileText(path), c.after);
  }
}

TEST(PreferenceFileTest, LooksUpKeysWithoutRegardToCase) {
  TempDir dir;
  const std::string path = dir.File("prefs.dat");
  // One file holds every form of line the lookup must tell apart: both line endings, signs, text
  // after digits, blanks around a value, a word without equals, duplicates, a comment and a group.
  WriteFileText(path,
                "key=5\r\nneg = -12abc\nplus=+7\nnodigits = abc\nspaced =   42  \nword\n"
                "dup=1\nDUP=2\n;comment=9\n[Group]\nhidden = 3\n");
  PreferenceFile store;
  ASSERT_TRUE(store.Open(path));
  for (const char* key : {"key", "KEY", "Key"}) EXPECT_EQ(store.ReadInteger(key, -1), 5) << key;
  // Digits are read up to the first other character, so "-12abc" gives -12.
  EXPECT_EQ(store.ReadInteger("neg", 0), -12);
  EXPECT_EQ(store.ReadInteger("plus", 0), 7);
  EXPECT_EQ(store.ReadInteger("nodigits", 99), 0);  // present without digits: 0, not the default
  EXPECT_EQ(store.ReadInteger("word", 99), 0);
  EXPECT_EQ(store.ReadInteger("spaced", 0), 42);
  // Keys match without regard to case, so dup and DUP are duplicates and the first one counts, the
  // same one a write would replace.
  EXPECT_EQ(store.ReadInteger("dup", 0), 1);
  // A comment is no key, whether asked for with or without its semicolon, so both lookups return
  // the default.
  EXPECT_EQ(store.ReadInteger(";comment", 8), 8);
  EXPECT_EQ(store.ReadInteger("comment", 8), 8);
  EXPECT_EQ(store.ReadInteger("hidden", 8), 8);  // below a group header
  EXPECT_EQ(store.ReadInteger("absent", 8), 8);
  store.Close();
}

TEST(PreferenceFileTest, UnchangedStoreLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir.File("prefs.dat");
  // Each line would change in a rewrite: the line endings, the blank after the semicolon and the
  // text behind the group header. Equal bytes therefore prove that nothing was written.
  const std::string content = "a=1\r\n;x\r\n[G] tail\r\n";
  WriteFileText(path, content);
  PreferenceFile store;
  ASSERT_TRUE(store.Open(path));
  EXPECT_EQ(store.ReadInteger("a", 0), 1);
  store.Close();
  EXPECT_EQ(ReadFileText(path), content);
}

TEST(PreferenceFileTest, MissingFileIsCreatedOnlyWhenWritten) {
  TempDir dir;
  const std::string path = dir.File("new.dat");
  PreferenceFile store;
  // False reports that there was nothing to read, yet the store is usable: reads give the default
  // and writes are kept for Close.
  EXPECT_FALSE(store.Open(path));
  EXPECT_EQ(store.ReadInteger("k", 4), 4);
  store.Close();
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_FALSE(store.Open(path));
  store.WriteInteger("OutputImageEncode", 1);
  store.WriteInteger("OutputImageQualiRate", 7);
  store.Close();
  // A file the store creates starts with the mark and an empty line, unlike one that existed but
  // was empty.
  EXPECT_EQ(ReadFileText(path), kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n");
}

TEST(PreferenceFileTest, ClosedStoreIgnoresReadsAndWrites) {
  PreferenceFile store;
  // Without Open there is no file behind the store; the read returns its default and the write
  // leaves no entry.
  EXPECT_EQ(store.ReadInteger("k", 3), 3);
  store.WriteInteger("k", 1);
  store.Close();
  EXPECT_TRUE(store.Entries().empty());
}

TEST(PreferenceFileTest, UncreatableFileIsDroppedSilently) {
  TempDir dir;
  WriteFileText(dir.File("plain"), "x");
  const std::string path = dir.File("plain/sub.dat");  // below a regular file: even root fails
  PreferenceFile store;
  EXPECT_FALSE(store.Open(path));
  store.WriteInteger("k", 1);
  // The write was accepted although the file can't be created, so Close is the step that has to
  // give up without an error.
  store.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PreferenceFileTest, OpeningAgainWritesBackTheThreadsOpenStore) {
  TempDir dir;
  const std::string first = dir.File("first.dat");
  const std::string second = dir.File("second.dat");
  // The store belongs to the running thread. A thread of its own makes the store's lifetime end at
  // join, so the second file can be checked below without any explicit Close.
  std::thread([&] {
    PreferenceFile& store = PreferenceFile::ForThisThread();
    store.Open(first);
    store.WriteInteger("k", 1);
    store.Open(second);  // closes and writes the first
    EXPECT_EQ(ReadFileText(first), kUtf8Bom + "\nk = 1\n");
    store.WriteInteger("k", 2);
  }).join();  // the thread's store is written back when the thread ends
  EXPECT_EQ(ReadFileText(second), kUtf8Bom + "\nk = 2\n");
}

}  // namespace
}  // namespace pixolind
