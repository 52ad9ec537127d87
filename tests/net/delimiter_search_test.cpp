// The resumable delimiter search: a table of cases under every way of
// splitting the run into arrivals, a naive search under random use as a
// queue, and linearity by counting the search's steps.
#include "net/delimiter_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace scriptsock {
namespace {

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::size_t naiveFind(const std::string& run, const std::string& pattern) {
  std::size_t at = run.find(pattern);
  return at == std::string::npos ? DelimiterSearch::NOT_FOUND : at;
}

DelimiterSearch searchFor(const std::string& pattern) {
  DelimiterSearch search;
  search.start(bytes(pattern), pattern.size());
  return search;
}

struct Case {
  const char* name;
  std::string pattern;
  std::string run;
  std::size_t expected;
};

const std::size_t NONE = DelimiterSearch::NOT_FOUND;

const Case CASES[] = {
    {"line feed", "\n", "abc\ndef\n", 3},
    {"line feed absent", "\n", "abcdef", NONE},
    {"at start", "ab", "abxx", 0},
    {"at end", "xyz", "aaxyz", 2},
    {"whole run", "abc", "abc", 0},
    {"first of several", "ab", "xabab", 1},
    {"overlapping prefix", "aab", "aaab", 1},
    {"border fallback", "ababc", "abababc", 2},
    {"self overlap", "aaa", "aa aaaa", 3},
    {"crlf", "\r\n", "a\r\rb\r\n", 4},
    {"crlf split pair", "\r\n", "line\r", NONE},
    {"high bytes", "\xff\x80", "\x7f\x80\xff\xff\x80", 3},
    {"high single byte", "\xe9", "abc\xe9", 3},
    {"high repeated first byte",
     "\xff"
     "a",
     "\xff\xff"
     "a",
     1},
    {"high against low", "\x80", std::string("\x00\x7f\x01", 3), NONE},
    {"zero bytes", std::string("\0x", 2), std::string("a\0\0x", 4), 2},
    {"empty pattern", "", "abc", 0},
    {"empty pattern, empty run", "", "", 0},
    {"pattern longer than run", "abcd", "abc", NONE},
    {"near miss", "abcd", "abcabdabc", NONE},
};

// Arrivals of every size: the run whole, split once at every point, and a
// byte at a time. Each must find what the whole run holds, and only once the
// occurrence has arrived in full.
TEST(DelimiterSearch, FindsEachCaseUnderEverySplit) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::size_t end = c.expected == NONE ? NONE : c.expected + c.pattern.size();
    ASSERT_EQ(naiveFind(c.run, c.pattern), c.expected);
    for (std::size_t split = 0; split <= c.run.size(); ++split) {
      DelimiterSearch search = searchFor(c.pattern);
      std::size_t early = search.find(bytes(c.run), split);
      EXPECT_EQ(early, end <= split ? c.expected : NONE) << "split at " << split;
      EXPECT_EQ(search.find(bytes(c.run), c.run.size()), c.expected) << "split at " << split;
    }
    DelimiterSearch search = searchFor(c.pattern);
    std::size_t found = NONE;
    for (std::size_t size = 0; size <= c.run.size() && found == NONE; ++size) {
      found = search.find(bytes(c.run), size);
      if (found == NONE) {
        EXPECT_EQ(search.scanned(), size);
      }
    }
    EXPECT_EQ(found, c.expected);
    if (found != NONE) {
      EXPECT_EQ(search.scanned(), end);
      std::uint64_t steps = search.steps();
      EXPECT_EQ(search.find(bytes(c.run), c.run.size()), found) << "found again";
      EXPECT_EQ(search.steps(), steps) << "found again at no cost";
    }
  }
}

TEST(DelimiterSearch, KnowsItsPatternAndStartsOver) {
  DelimiterSearch search;
  EXPECT_TRUE(search.isFor(nullptr, 0));
  EXPECT_TRUE(search.isForText(""));
  EXPECT_EQ(search.find(bytes("abc"), 3), 0u);
  const std::string crlf = "\r\n";
  search.start(bytes(crlf), crlf.size());
  EXPECT_TRUE(search.isFor(bytes(crlf), 2));
  EXPECT_FALSE(search.isFor(bytes(crlf), 1));
  EXPECT_FALSE(search.isFor(bytes("\r\r"), 2));
  EXPECT_FALSE(search.isFor(nullptr, 0));
  struct Text {
    const char* text;
    bool same;
  };
  for (Text t :
       {Text{"\r\n", true}, Text{"\r", false}, Text{"\r\n\n", false}, Text{"\n\r", false}, Text{"", false}}) {
    EXPECT_EQ(search.isForText(t.text), t.same) << t.text;
  }
  // A pattern holding a NUL is no C string's, and the text is not read past its end.
  const std::string withNul("a\0b", 3);
  search.start(bytes(withNul), withNul.size());
  const char shortText[] = {'a', '\0'};
  EXPECT_FALSE(search.isForText(shortText));
  search.start(bytes(crlf), crlf.size());
  // A new pattern forgets the progress made for the old one.
  const std::string run = "ab\r\nb";
  EXPECT_EQ(search.find(bytes(run), run.size()), 2u);
  search.start(bytes("b"), 1);
  EXPECT_EQ(search.find(bytes(run), run.size()), 1u);
  search.forget();
  EXPECT_EQ(search.scanned(), 0u);
  EXPECT_EQ(search.find(bytes(run) + 2, run.size() - 2), 2u);
  // An empty queue may hand over no storage at all.
  search.start(bytes(crlf), crlf.size());
  EXPECT_EQ(search.find(nullptr, 0), NONE);
  search.start(bytes("b"), 1);
  EXPECT_EQ(search.find(nullptr, 0), NONE);
  // A run shorter than what was looked at cannot be the same run.
  EXPECT_EQ(search.find(bytes("xxb"), 3), 2u);
  EXPECT_EQ(search.find(bytes("b"), 1), 0u);
}

// What a search's state holds stays within a few times its pattern's length,
// whatever came before it: a long pattern after a short one, a short one after
// a long one (whose storage must not be kept), and one of several MiB.
TEST(DelimiterSearch, StateCostsAFewTimesItsPatternAtMost) {
  const std::size_t SMALL_ROOM = 64;  // patterns this short may share their storage
  const std::size_t lengths[] = {1, 2, 64, 65, 1000, 3000, 100, 4 << 20, 2, 1 << 20};
  DelimiterSearch search;
  for (std::size_t length : lengths) {
    const std::string pattern(length, 'p');
    search.start(bytes(pattern), pattern.size());
    EXPECT_LE(search.heldBytes(), 5 * std::max(length, SMALL_ROOM)) << length;
    // Still a working search after the change.
    const std::string run = "x" + pattern;
    EXPECT_EQ(search.find(bytes(run), run.size()), 1u) << length;
  }
}

// A socket's queue: arrivals at the back, tokens and arbitrary counts taken
// from the front, searches between, patterns changing now and then. Short
// alphabets make near-matches and overlaps common.
TEST(DelimiterSearch, AgreesWithANaiveSearchUsedAsAQueue) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string alphabet;
    std::size_t letters = 1 + random() % 4;
    for (std::size_t i = 0; i < letters; ++i) alphabet += static_cast<char>(random() % 256);
    auto word = [&](std::size_t length) {
      std::string w;
      for (std::size_t i = 0; i < length; ++i) w += alphabet[random() % alphabet.size()];
      return w;
    };
    std::string pattern = word(random() % 7);
    DelimiterSearch search = searchFor(pattern);
    std::string run;
    for (int step = 0; step < 60; ++step) {
      switch (random() % 8) {
        case 0:
          if (!run.empty()) {
            std::size_t count = random() % (run.size() + 1);
            run.erase(0, count);
            search.consumed(count);
          }
          break;
        case 1:
          if (random() % 4 == 0) pattern = word(random() % 7);
          if (!search.isFor(bytes(pattern), pattern.size())) search.start(bytes(pattern), pattern.size());
          break;
        default:
          run += word(random() % 9);
      }
      std::size_t expected = naiveFind(run, pattern);
      std::size_t found = search.find(bytes(run), run.size());
      ASSERT_EQ(found, expected) << "trial " << trial << " step " << step;
      ASSERT_EQ(search.scanned(), found == NONE ? run.size() : found + pattern.size());
      if (found != NONE && random() % 2) {
        std::size_t token = found + pattern.size();
        run.erase(0, token);
        search.consumed(token);
      }
    }
  }
}

// Steps for a pattern of `length` over a run of `size` bytes made by the
// generators, arriving `piece` bytes at a time and searched after each.
struct Workload {
  const char* name;
  std::string (*pattern)(std::size_t length);
  std::string (*run)(std::size_t size, std::size_t length);
};

std::string aaab(std::size_t length) { return std::string(length - 1, 'a') + "b"; }
std::string allA(std::size_t size, std::size_t) { return std::string(size, 'a'); }
std::string nearMisses(std::size_t size, std::size_t length) {
  std::string run;
  while (run.size() < size) run += std::string(length - 2, 'a') + "b";
  run.resize(size);
  return run;
}
std::string ababc(std::size_t length) {
  std::string p;
  while (p.size() < length - 1) p += p.size() % 2 ? "b" : "a";
  return p + "c";
}
std::string abab(std::size_t size, std::size_t) {
  std::string run;
  while (run.size() < size) run += "ab";
  run.resize(size);
  return run;
}

const Workload WORKLOADS[] = {
    {"aaa...ab over aaa...a", aaab, allA},
    {"aaa...ab over near misses", aaab, nearMisses},
    {"abab...c over abab...", ababc, abab},
};

// A search that is not linear stops at the bound, rather than running for
// hours.
std::uint64_t stepsFor(const Workload& w, std::size_t length, std::size_t size, std::size_t piece) {
  const std::uint64_t bound = 3 * (length + size);
  std::string pattern = w.pattern(length);
  std::string run = w.run(size, length);
  DelimiterSearch search = searchFor(pattern);
  for (std::size_t arrived = 0; arrived < size && search.steps() <= bound;) {
    arrived = std::min(size, arrived + piece);
    EXPECT_EQ(search.find(bytes(run), arrived), DelimiterSearch::NOT_FOUND);
  }
  EXPECT_LE(search.steps(), bound);
  return search.steps();
}

// Linear over any split into arrivals: doubling pattern and run doubles the
// work, and the work stays within a small multiple of what there is to read.
TEST(DelimiterSearch, WorkGrowsLinearly) {
  const std::size_t length = 64 * 1024, size = 256 * 1024;
  for (const Workload& w : WORKLOADS) {
    for (std::size_t piece : {size, std::size_t{4096}, std::size_t{997}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(w.name) + ", arrivals of " + std::to_string(piece));
      std::uint64_t once = stepsFor(w, length, size, piece);
      std::uint64_t twice = stepsFor(w, 2 * length, 2 * size, piece);
      double ratio = static_cast<double>(twice) / static_cast<double>(once);
      EXPECT_GT(ratio, 1.8);
      EXPECT_LT(ratio, 2.2);
    }
  }
}

// A polled token read: bytes keep arriving without a delimiter while the
// script takes some from the front; every poll must cost only the new bytes.
TEST(DelimiterSearch, PollingCostsOnlyTheNewBytes) {
  for (const std::string pattern : {"\n", "\r\n", "\r\n\r\n"}) {
    SCOPED_TRACE(pattern.size());
    DelimiterSearch search = searchFor(pattern);
    std::string run;
    std::uint64_t arrived = 0;
    for (int poll = 0; poll < 4096; ++poll) {
      std::string piece(256, 'x');
      piece.back() = '\r';  // a half delimiter at the end of every arrival
      run += piece;
      arrived += piece.size();
      ASSERT_EQ(search.find(bytes(run), run.size()), DelimiterSearch::NOT_FOUND);
      ASSERT_LE(search.steps(), 2 * arrived);
      if (poll % 4 == 3) {
        run.erase(0, 300);
        search.consumed(300);
      }
    }
  }
}

}  // namespace
}  // namespace scriptsock
