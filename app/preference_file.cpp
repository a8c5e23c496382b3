// SPDX-License-Identifier: GPL-3.0-or-later
// Preference store: reads the whole file at Open (byte-order mark or Latin-1 upgrade), keeps
// its lines as entries and rewrites the whole file at Close when something was written.
#include "app/preference_file.h"

#include <unistd.h>

#include <charconv>

namespace pixolind {

namespace {

// Keeps an INI-style text file in memory as a flat list of entries: comments, group headers and
// keys. Open parses the file into the list, the read and write calls work only on that list, and
// Close writes it back if a value was written. A group has no object of its own: it is the run of
// entries after its header up to the next header, and current_group_ tells which run lookups and
// inserts use. Blank lines are not kept, so a rewrite drops them.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters are folded; bytes of multi-byte UTF-8 characters must match exactly.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Every byte of 0x80 or more is the Latin-1 code point of the same value.
std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes suffice for values up to 0xFF: 0xE4 becomes 0xC3 0xA4.
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string ReadWholeFile(FILE* file) {
  std::string content;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  return content;
}

// Signed decimal: leading white space, an optional sign, digits up to the first non-digit;
// no digits give 0. Out-of-range values saturate.
int64_t ParseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (IsBlank(text[i]) || text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so the product cannot wrap. With the positive limit
    // 9223372036854775807, a magnitude of 922337203685477580 still takes a 7 but saturates on an
    // 8. Once at the limit it stays there for all further digits.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 does not fit in int64_t, so it cannot be converted first and negated afterwards.
  return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// The line must hold at least one non-blank character, since front() is read unchecked after the
// leading blanks go; Parse filters out the others.
PreferenceEntry ParseLine(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  line.remove_prefix(start);
  PreferenceEntry entry;
  if (line.front() == ';') {
    entry.kind = PreferenceEntry::Kind::kComment;
    line.remove_prefix(1);
    // Drops just the one space that WrittenForm adds, so a comment's further indentation survives
    // repeated saves.
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    entry.key = line;
  } else if (line.front() == '[') {
    entry.kind = PreferenceEntry::Kind::kGroup;
    line.remove_prefix(1);
    // Text after the bracket is dropped; without a closing bracket the rest of the line is the
    // name.
    entry.key = line.substr(0, line.find(']'));
  } else {
    entry.kind = PreferenceEntry::Kind::kKey;
    // Splits at the first equals sign, so "a = b=c" gives key "a" and value "b=c". A line without
    // one becomes a key with an empty value.
    const size_t equals = line.find('=');
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
    entry.key = key;
    if (equals != std::string_view::npos) {
      std::string_view value = line.substr(equals + 1);
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
      entry.value = value;
    }
  }
  return entry;
}

std::string WrittenForm(const PreferenceEntry& entry) {
  switch (entry.kind) {
    case PreferenceEntry::Kind::kComment: return "; " + entry.key;
    case PreferenceEntry::Kind::kGroup: return "[" + entry.key + "]";
    case PreferenceEntry::Kind::kKey: break;
  }
  return entry.key + " = " + entry.value;
}

}  // namespace

PreferenceFile::~PreferenceFile() { Close(); }

// Each thread has its own store, so no locking is needed; one still open is closed, and saved if
// changed, when its thread ends.
PreferenceFile& PreferenceFile::ForThisThread() {
  thread_local PreferenceFile store;
  return store;
}

bool PreferenceFile::Open(const std::string& path) {
  Close();
  // This mode neither creates nor truncates the file. If it fails, a read-only open is tried, and
  // changes are then discarded at Close.
  file_ = std::fopen(path.c_str(), "r+b");
  if (!file_) {
    file_ = std::fopen(path.c_str(), "rb");
    read_only_ = file_ != nullptr;
  }
  if (!file_) {
    // Remembers the path so that WriteBack can create the file, which happens only if a value is
    // written.
    path_ = path;
    encoding_ = Encoding::kUtf8;
    return false;
  }
  const std::string content = ReadWholeFile(file_);
  if (content.size() >= 3 && content.compare(0, 3, kByteOrderMark) == 0) {
    encoding_ = Encoding::kUtf8;
    Parse(std::string_view(content).substr(3));
  } else if (!content.empty()) {
    encoding_ = Encoding::kUtf8;
    // Without the mark the bytes are taken as Latin-1, and the next save writes UTF-8 with the
    // mark.
    Parse(Latin1ToUtf8(content));
  }
  return true;
}

void PreferenceFile::Parse(std::string_view content) {
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t end = content.find_first_of("\r\n", pos);
    const std::string_view line = content.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!line.empty()) {
      // A line of nothing but blanks counts as a blank line.
      if (line.find_first_not_of(" \t") != std::string_view::npos) entries_.push_back(ParseLine(line));
    }
    if (end == std::string_view::npos) break;
    // Skips a whole run of line breaks, so CR, LF and CRLF endings all work.
    pos = content.find_first_not_of("\r\n", end);
    if (pos == std::string_view::npos) break;
  }
}

// An index of -1 selects the entries ahead of the first group header.
size_t PreferenceFile::SectionBegin() const { return current_group_ < 0 ? 0 : static_cast<size_t>(current_group_) + 1; }

size_t PreferenceFile::SectionEnd() const {
  size_t i = SectionBegin();
  while (i < entries_.size() && entries_[i].kind != PreferenceEntry::Kind::kGroup) ++i;
  return i;
}

// With duplicate keys in a section the first one wins, for reading and writing alike.
ptrdiff_t PreferenceFile::FindKey(std::string_view key) const {
  const size_t end = SectionEnd();
  for (size_t i = SectionBegin(); i < end; ++i) {
    if (entries_[i].kind == PreferenceEntry::Kind::kKey && SameKey(entries_[i].key, key)) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

int64_t PreferenceFile::ReadInteger(std::string_view key, int64_t default_value) const {
  if (!IsOpen()) return default_value;
  const ptrdiff_t index = FindKey(key);
  return index < 0 ? default_value : ParseInteger(entries_[static_cast<size_t>(index)].value);
}

bool PreferenceFile::HasKey(std::string_view key) const { return IsOpen() && FindKey(key) >= 0; }

void PreferenceFile::WriteInteger(std::string_view key, int64_t value) {
  if (!IsOpen()) return;
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const std::string text(digits, result.ptr);
  const ptrdiff_t index = FindKey(key);
  if (index >= 0) {
    PreferenceEntry& entry = entries_[static_cast<size_t>(index)];
    // The match ignores case, so the caller's spelling replaces the one in the file.
    entry.key = key;
    entry.value = text;
  } else {
    PreferenceEntry entry{PreferenceEntry::Kind::kKey, std::string(key), text};
    // A new key goes to the end of the current section, ahead of the next header, so it cannot
    // land in another group.
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(SectionEnd()), std::move(entry));
  }
  changed_ = true;
}

void PreferenceFile::WriteBack() {
  if (read_only_) return;
  if (!file_) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) return;
  }
  std::string content;
  // The mark stands on a line of its own; Parse skips the line break that follows it.
  if (encoding_ == Encoding::kUtf8) content.append(kByteOrderMark).push_back('\n');
  for (const PreferenceEntry& entry : entries_) content.append(WrittenForm(entry)).push_back('\n');
  // Open read to the end of the file, so writing must start again from the top.
  std::rewind(file_);
  if (std::fwrite(content.data(), 1, content.size(), file_) != content.size()) return;
  // ftruncate works on the descriptor beneath the stream, so buffered bytes must be written out
  // first.
  if (std::fflush(file_) != 0) return;
  // The old content may have been longer.
  if (ftruncate(fileno(file_), static_cast<off_t>(content.size())) != 0) return;
}

// Saves before the path, encoding and entries it needs are cleared. The full reset makes a second
// call harmless, as when Open or the destructor calls it again.
void PreferenceFile::Close() {
  if (changed_) WriteBack();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  path_.clear();
  read_only_ = false;
  encoding_ = Encoding::kNone;
  changed_ = false;
  entries_.clear();
  current_group_ = -1;
}

}  // namespace pixolind
