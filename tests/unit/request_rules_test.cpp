/*
 * Checks the small helpers used while handling a request, each fed from a table of inputs with the
 * input printed when a case fails. The request id tests check the id's shape, how evenly its
 * digits spread, and that separate or copied sources never repeat each other. The environment
 * tests compare EnvironmentValue with getenv() by pointer, not by text, so a match means the same
 * byte inside the same entry. GetenvIn swaps environ for the length of one getenv() call and puts
 * it back before returning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "requests/environment_value.h"
#include "base/globals.h"
#include "requests/request_classify.h"
#include "base/request_id.h"
#include "module/status_page.h"
#include "report/value_limits.h"

TEST(RequestKind, ByExactMethodName)
{
    struct {
        const char *method;
        int32_t kind;
    } cases[] = {{"GET", 0}, {"POST", 1}, {"get", 2}, {"post", 2}, {"HEAD", 2}, {"PUT", 2}, {"", 2}, {nullptr, 2}};
    for (const auto &c : cases) {
        EXPECT_EQ(RequestKindOf(c.method), c.kind) << (c.method ? c.method : "(none)");
    }
}

TEST(DiagnosticTrigger, OnlyAWholeTriggerQuery)
{
    struct {
        const char *uri;
        DiagnosticRequest expected;
    } cases[] = {
        {"/x???status??", kStatusRequest},   {"/???action??", kActionRequest},
        {"/x???status??&y", kOrdinaryRequest}, {"/x??status??", kOrdinaryRequest},
        {"/x?a=1", kOrdinaryRequest},          {"/x", kOrdinaryRequest},
        {"/x???STATUS??", kOrdinaryRequest},   {"/x????status??", kOrdinaryRequest},
        {"?" "??status??", kStatusRequest},    {nullptr, kOrdinaryRequest},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DiagnosticTriggerOf(c.uri), c.expected) << (c.uri ? c.uri : "(none)");
    }
}

// Requires 36 characters with dashes at 8, 13, 18 and 23 (groups of 8-4-4-4-12) and lower-case hex
// everywhere else. A failed ASSERT here returns only from this helper, not from the calling test.
void ExpectIdShape(const char *id)
{
    ASSERT_EQ(std::strlen(id), 36u);
    for (int p = 0; p < 36; p++) {
        if (p == 8 || p == 13 || p == 18 || p == 23) {
            EXPECT_EQ(id[p], '-') << id;
        } else {
            EXPECT_TRUE(std::strchr("0123456789abcdef", id[p])) << id;
        }
    }
}

TEST(RequestId, TokenUuidShapedAndFreshEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char id[37];
        // Prefilling with 'Z' makes any position the generator leaves unwritten fail the hex
        // check.
        std::memset(id, 'Z', sizeof id);
        GenerateUUID(id);
        ExpectIdShape(id);
        seen.insert(id);
    }
    // All 50 ids must differ; a duplicate would leave the set smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RequestId, ShapedDistinctAndUsingEveryDigit)
{
    RequestIdSource source{};
    std::set<std::string> seen;
    int digit_counts[16] = {};
    constexpr int kIds = 20000;
    for (int i = 0; i < kIds; i++) {
        char id[37];
        std::memset(id, 'Z', sizeof id);
        NextRequestId(source, 1, id);
        ExpectIdShape(id);
        for (const char *c = id; *c; c++) {
            if (*c != '-') {
                // Maps '0'-'9' to 0-9 and 'a'-'f' to 10-15. This relies on ExpectIdShape having
                // passed for the id.
                digit_counts[*c <= '9' ? *c - '0' : *c - 'a' + 10]++;
            }
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds));
    // 640,000 digits: each of the 16 about 40,000 times.
    for (int d = 0; d < 16; d++) {
        // Digit counts of this size have a standard deviation of about 194, so 1500 is close to
        // eight deviations. The check still rules out any position fixed to one digit: a fixed '4'
        // would push that count to about 58750.
        EXPECT_NEAR(digit_counts[d], kIds * 32 / 16, 1500) << "digit " << d;
    }
}

TEST(RequestId, SourcesAndForkedChildrenDoNotRepeatEachOther)
{
    RequestIdSource parent{};
    char first[37];
    // The first id is drawn before the copy, so the child inherits a source that has already been
    // used.
    NextRequestId(parent, 1, first);
    // A forked child starts with a copy of its parent's source.
    RequestIdSource child = parent;
    RequestIdSource other_thread{};
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++) {
        char a[37], b[37], c[37];
        NextRequestId(parent, 1, a);
        // The child passes 2 where the others pass 1. The test expects this to rekey it (keyed_in
        // becomes 2), which is what keeps a copied source from replaying the parent's sequence.
        NextRequestId(child, 2, b);
        NextRequestId(other_thread, 1, c);
        seen.insert(a);
        seen.insert(b);
        seen.insert(c);
    }
    // 3000 ids from three sources must all differ, and none may equal the id drawn before the
    // copy.
    EXPECT_EQ(seen.size(), 3000u);
    EXPECT_EQ(seen.count(first), 0u);
    EXPECT_EQ(child.keyed_in, 2u);
}

TEST(RequestId, SameKeyAndCounterGiveTheSameId)
{
    // The id is a function of key and counter only: nothing else (such as
    // the clock) can make two sources collide or differ by chance.
    RequestIdSource a{};
    // After rekeying with 7, calls that also pass 7 do not rekey again. That is why a and its copy
    // b give the same id.
    RekeyRequestIds(a, 7);
    RequestIdSource b = a;
    char x[37], y[37];
    NextRequestId(a, 7, x);
    NextRequestId(b, 7, y);
    EXPECT_STREQ(x, y);
    // Flipping one key bit while the counter is set to 0 must change the id.
    b.key[1] ^= 1;
    b.counter = 0;
    NextRequestId(b, 7, y);
    EXPECT_STRNE(x, y);
}

TEST(Uptime, TextByMagnitude)
{
    struct {
        uint32_t seconds;
        const char *text;
    } cases[] = {{0, "0s"},           {42, "42s"},          {59, "59s"},
                 {60, "1m 0s"},       {303, "5m 3s"},       {3600, "1h 0m 0s"},
                 {3661, "1h 1m 1s"},  {7205, "2h 0m 5s"},   {86400, "1d 0h 0m 0s"},
                 {86407, "1d 0h 0m 7s"}, {90061, "1d 1h 1m 1s"}};
    for (const auto &c : cases) {
        char out[64];
        FormatUptime(c.seconds, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

TEST(HtmlEscape, SpecialCharactersAndBound)
{
    char out[128];
    HtmlEscape("<script>alert('x') & \"y\"</script>", out, sizeof out);
    EXPECT_STREQ(out, "&lt;script&gt;alert(&#39;x&#39;) &amp; &quot;y&quot;&lt;/script&gt;");
    // 8 bytes hold 7 characters plus the terminator. "ab" plus "&lt;" plus "c" fills 7, so "d" is
    // dropped. In "abcd<e" the 4-character entity would need 8, so it is dropped, and nothing
    // after it ("e") is written either.
    char small[8];
    HtmlEscape("ab<cd", small, sizeof small);
    EXPECT_STREQ(small, "ab&lt;c");
    HtmlEscape("abcd<e", small, sizeof small);
    EXPECT_STREQ(small, "abcd") << "an entity that does not fit is left out whole";
    HtmlEscape("plain", small, sizeof small);
    EXPECT_STREQ(small, "plain");
}

TEST(StringLimits, ByMemberName)
{
    // calloc zeroes the record, so only the two limits set here affect the lookups. It is released
    // with free to match.
    VelkorGlobals *g = static_cast<VelkorGlobals *>(calloc(1, sizeof(VelkorGlobals)));
    g->max_string_len_in_json = 4;
    g->max_filepath_len_in_json = 10;
    uint32_t limit = 0;
    // A null name takes the general string limit. Only the exact, case-sensitive names "path" and
    // "file" take the file path limit. Any other name returns false.
    EXPECT_TRUE(StringLimitFor(*g, nullptr, &limit));
    EXPECT_EQ(limit, 4u);
    EXPECT_TRUE(StringLimitFor(*g, "path", &limit));
    EXPECT_EQ(limit, 10u);
    EXPECT_TRUE(StringLimitFor(*g, "file", &limit));
    EXPECT_EQ(limit, 10u);
    EXPECT_FALSE(StringLimitFor(*g, "function", &limit));
    EXPECT_FALSE(StringLimitFor(*g, "Path", &limit));
    free(g);
}

TEST(StringLimits, ShortenedWithMarker)
{
    char out[kShortenedBufferSize];
    // The marker counts the bytes left out: 7 - 4 = 3. Text exactly at the limit gets no marker,
    // and a limit of 0 leaves only the marker.
    EXPECT_STREQ(ShortenString("abcdefg", 4, out), "abcd...(3 more)");
    EXPECT_STREQ(ShortenString("abcd", 4, out), "abcd");
    EXPECT_STREQ(ShortenString("abcde", 4, out), "abcd...(1 more)");
    EXPECT_STREQ(ShortenString("abc", 0, out), "...(3 more)");
    std::string huge(10000, 'x');
    const char *shortened = ShortenString(huge.c_str(), 9000, out);
    EXPECT_EQ(std::strlen(shortened), kShortenedBufferSize - 1) << "cut to the buffer, never past it";
}

TEST(Costs, IntegerDigitsWithoutSign)
{
    // The expected costs fit the first argument + 4 + the digit count of the value's magnitude. 10
    // has two digits (6). -123 with 3 gives 3 + 4 + 3 = 10, the sign not counted. INT64_MIN has 19
    // digits, giving 23.
    EXPECT_EQ(IntegerCost(0, 0), 5u);
    EXPECT_EQ(IntegerCost(0, 9), 5u);
    EXPECT_EQ(IntegerCost(0, 10), 6u);
    EXPECT_EQ(IntegerCost(3, -123), 10u);
    EXPECT_EQ(IntegerCost(0, INT64_MIN), 23u);
}

TEST(Costs, NumberedKeys)
{
    // 11 bytes hold 10 characters. "no_123456789_key" would be 16, so it is cut to its first 10.
    char name[11];
    NumberedKeyName(2, name);
    EXPECT_STREQ(name, "no_2_key");
    NumberedKeyName(123456789, name);
    EXPECT_STREQ(name, "no_1234567");
}

TEST(Url, SchemeRules)
{
    struct {
        const char *request_scheme, *port, *https, *scheme;
    } cases[] = {
        {"ftp", "443", "on", "ftp"},       {nullptr, "443", nullptr, "https"}, {nullptr, "8443", "on", "http"},
        {nullptr, "80", nullptr, "http"},  {nullptr, nullptr, "on", "https"},   {nullptr, nullptr, "off", "http"},
        {nullptr, nullptr, "ON", "http"},  {nullptr, nullptr, nullptr, "http"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(UrlScheme(c.request_scheme, c.port, c.https), c.scheme);
    }
}

#include "intercept/intercept_rules.h"

TEST(OpenMode, WritingModesGoOn)
{
    struct {
        const char *mode;
        bool is_string;
        ModeVerdict verdict;
    } cases[] = {
        {"r", true, ModeVerdict::kNotAWrite},  {"rb", true, ModeVerdict::kNotAWrite}, {"rt", true, ModeVerdict::kNotAWrite},
        {"a", true, ModeVerdict::kNotAWrite},  {"a+", true, ModeVerdict::kNotAWrite}, {"ab", true, ModeVerdict::kNotAWrite},
        {"r+", true, ModeVerdict::kWrites},    {"rb+", true, ModeVerdict::kWrites},   {"rw", true, ModeVerdict::kWrites},
        {"w", true, ModeVerdict::kWrites},     {"x", true, ModeVerdict::kWrites},     {"c", true, ModeVerdict::kWrites},
        {"", true, ModeVerdict::kUnusable},    {"w", false, ModeVerdict::kUnusable},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ClassifyOpenMode(c.mode, std::strlen(c.mode), c.is_string), c.verdict) << c.mode;
    }
}

TEST(WatchedFunctions, RowsAndRules)
{
    // Each row's id must equal its index. Out-of-range ids such as 14 and -1 return null.
    for (int id = 0; id < kWatchedFunctionCount; id++) {
        ASSERT_NE(FunctionInfoOf(id), nullptr);
        EXPECT_EQ(FunctionInfoOf(id)->id, id);
    }
    EXPECT_EQ(FunctionInfoOf(14), nullptr);
    EXPECT_EQ(FunctionInfoOf(-1), nullptr);
    EXPECT_STREQ(FunctionInfoOf(0)->name, "fopen");
    EXPECT_EQ(FunctionInfoOf(0)->mode_arg, 1);
    EXPECT_EQ(FunctionInfoOf(2)->source_arg, 0);
    EXPECT_EQ(FunctionInfoOf(2)->path_arg, 1);
    for (int id = 0; id < kWatchedFunctionCount; id++) {
        // Only ids 7 to 12 count as command functions.
        EXPECT_EQ(IsCommandFunction(id), id >= 7 && id <= 12) << id;
    }
    // A threshold of 0 or below, or a count of 0, never fires. Otherwise it fires at multiples of
    // the threshold: 3 and 6 fire for 3, and 4 does not.
    EXPECT_FALSE(ThresholdReached(3, -1));
    EXPECT_FALSE(ThresholdReached(3, 0));
    EXPECT_FALSE(ThresholdReached(0, 3));
    EXPECT_TRUE(ThresholdReached(3, 3));
    EXPECT_TRUE(ThresholdReached(6, 3));
    EXPECT_FALSE(ThresholdReached(4, 3));
}

namespace {

// An environment block of separately allocated entries, each exactly as
// long as its text: a read past an entry's end is one the sanitizers see.
struct Environment {
    explicit Environment(std::initializer_list<const char *> entries)
    {
        for (const char *entry : entries) {
            owned.push_back(std::make_unique<char[]>(strlen(entry) + 1));
            memcpy(owned.back().get(), entry, strlen(entry) + 1);
            block.push_back(owned.back().get());
        }
        // The null entry ends the block, as environ requires.
        block.push_back(nullptr);
    }
    // owned keeps the texts alive while block points into them. The heap arrays do not move when
    // an Environment is moved, so block's pointers stay valid.
    std::vector<std::unique_ptr<char[]>> owned;
    std::vector<char *> block;
};

// What getenv() answers for `name` with `env` as the process environment.
const char *GetenvIn(char **env, const char *name)
{
    char **saved = environ;
    // environ is restored before returning. The value still points into env's entries, which is
    // what the pointer comparisons rely on.
    environ = env;
    const char *value = getenv(name);
    environ = saved;
    return value;
}

} // namespace

TEST(EnvironmentValue, FindsWhatGetenvFinds)
{
    std::vector<Environment> cases;
    cases.emplace_back(std::initializer_list<const char *>{"REQUEST_URI=/a.php?b=1"});
    cases.emplace_back(std::initializer_list<const char *>{"REQUEST_URIX=1", "REQUEST_URI=2"});
    cases.emplace_back(std::initializer_list<const char *>{"REQUEST_UR=1", "REQUEST_URI", "request_uri=3"});
    cases.emplace_back(std::initializer_list<const char *>{"REQUEST_URI=", "REQUEST_URI=later"});
    cases.emplace_back(std::initializer_list<const char *>{"R", "", "=x", "RE", "REQUEST_URI=a", "REQUEST_URI=b"});
    cases.emplace_back(std::initializer_list<const char *>{"REQUEST_METHOD=GET", "REDIRECT_STATUS=1", "REMOTE_ADDR=::1"});
    cases.emplace_back(std::initializer_list<const char *>{});
    for (auto &c : cases) {
        // data() is taken only after every case has been added, so a reallocation of cases cannot
        // leave it stale.
        char **env = c.block.data();
        std::string shown;
        for (char **e = env; *e; ++e) {
            shown += std::string(*e) + " ";
        }
        // EXPECT_EQ compares the pointers. The cases cover a longer name sharing the prefix, an
        // entry without '=', lower case, an empty value, duplicates where the first must win, and
        // an empty block.
        EXPECT_EQ(EnvironmentValue(env, "REQUEST_URI"), GetenvIn(env, "REQUEST_URI")) << shown;
        EXPECT_EQ(EnvironmentValue(env, "REMOTE_ADDR"), GetenvIn(env, "REMOTE_ADDR")) << shown;
        EXPECT_EQ(EnvironmentValue(env, "R"), GetenvIn(env, "R")) << shown;
    }
    // A null environment yields null rather than a read through it.
    EXPECT_EQ(EnvironmentValue(nullptr, "REQUEST_URI"), nullptr);
}

TEST(EnvironmentValue, TheProcessEnvironmentIsTheOneGetenvReads)
{
    // The address of the environment variable itself is returned, not the array, so *found still
    // reads the current array after setenv() moves it.
    char ***found = FindProcessEnvironment();
    ASSERT_NE(found, nullptr);
    // Still so once the array has grown and moved.
    for (int i = 0; i < 64; i++) {
        // 64 extra variables are added to force the array to grow and move. They are removed again
        // at the end of the test.
        setenv(("VELKOR_TEST_GROWTH_" + std::to_string(i)).c_str(), "x", 1);
    }
    setenv("VELKOR_TEST_VALUE", "seen", 1);
    EXPECT_STREQ(EnvironmentValue(*found, "VELKOR_TEST_VALUE"), "seen");
    EXPECT_EQ(EnvironmentValue(*found, "VELKOR_TEST_VALUE"), getenv("VELKOR_TEST_VALUE"));
    unsetenv("VELKOR_TEST_VALUE");
    EXPECT_EQ(EnvironmentValue(*found, "VELKOR_TEST_VALUE"), nullptr);
    for (int i = 0; i < 64; i++) {
        unsetenv(("VELKOR_TEST_GROWTH_" + std::to_string(i)).c_str());
    }
}

TEST(EnvironmentValue, OnlyTheArrayGetenvReadsPassesTheCheck)
{
    // The setenv() call makes sure environ holds at least one named entry for the first check.
    setenv("VELKOR_TEST_VALUE", "seen", 1);
    EXPECT_TRUE(ReadsAsGetenv(environ));
    // The same texts in another array are getenv()'s texts too; copies of
    // them are not, nor is an array without a named entry.
    std::vector<char *> same(environ, environ + 1);
    same.push_back(nullptr);
    EXPECT_TRUE(ReadsAsGetenv(same.data()));
    Environment copy{"VELKOR_TEST_VALUE=seen"};
    EXPECT_FALSE(ReadsAsGetenv(copy.block.data()));
    Environment unnamed{"=x", "", "NOEQUALS"};
    EXPECT_FALSE(ReadsAsGetenv(unnamed.block.data()));
    Environment empty{};
    EXPECT_FALSE(ReadsAsGetenv(empty.block.data()));
    EXPECT_FALSE(ReadsAsGetenv(nullptr));
    unsetenv("VELKOR_TEST_VALUE");
}
