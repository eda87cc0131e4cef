/*
 * Checks ApplySettingsDocument, which reads a JSON settings document from the agent into
 * VelkorGlobals at a given time. StartupGlobals builds the record the tests start from, and
 * GlobalsDeleter frees the IP table and the strings the applier may replace. Documents applied in
 * sequence to one record show that a repeated config_id stops the applier partway, with members
 * handled before the id still applied. They also show how numbers are truncated and capped, how
 * booleans, base64 PHP code and the eval key are checked, and the order in which the hooks in
 * settings_engine_hooks are called.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/settings.h"
#include "base/globals.h"
#include "iptrack/ip_table.h"

namespace {

// A fixed time makes every deadline an exact sum; for example, long_running_secs 30 gives kNow +
// 30.
constexpr time_t kNow = 1700000000;

struct GlobalsDeleter {
    void operator()(VelkorGlobals *g) const
    {
        // The IP table and the two strings are the allocations the applier can make or replace.
        // They are strdup'ed, so std::free matches.
        free_ip_hash_table(*g);
        std::free(g->settings);
        std::free(g->rasp_eval);
        std::free(g);
    }
};
using Globals = std::unique_ptr<VelkorGlobals, GlobalsDeleter>;

// A record as module start-up leaves it.
Globals StartupGlobals()
{
    // calloc leaves every member not set here at zero, including config_id, which matters for the
    // repeat check.
    Globals g(static_cast<VelkorGlobals *>(std::calloc(1, sizeof(VelkorGlobals))));
    g->settings = strdup("{\"settings\": \"uninitialized\"}");
    g->track_ip_requests_hash_limit = 1000;
    g->long_running_secs = -1;
    g->signal_wait_time_micro_secs = 100000;
    g->stats_interval_secs = 300;
    // The schedule is set apart from the interval so a test can see whether the applier moved it.
    g->next_stats_time = kNow + 300;
    return g;
}

bool Apply(Globals &g, const std::string &text, time_t now = kNow)
{
    return ApplySettingsDocument(*g, text.c_str(), now);
}

// "<?php x(); ?>"
constexpr char kEvalX[] = "PD9waHAgeCgpOyA/Pg==";
// "<?php y(); ?>"
constexpr char kEvalY[] = "PD9waHAgeSgpOyA/Pg==";

} // namespace

TEST(Settings, EmptyDocumentAppliesEveryDefault)
{
    auto g = StartupGlobals();
    g->rasp_eval = strdup(" kept ");
    g->send_last_error = 1;
    // A document without config_id is not a repeat. Limits and flags return to their defaults: mod
    // counts -1, signal wait 500000, flags 0. The settings text, the RASP code and the stats
    // schedule are kept.
    ASSERT_TRUE(Apply(g, "{}"));
    EXPECT_EQ(g->max_string_len_in_json, 128u);
    EXPECT_EQ(g->max_filepath_len_in_json, 4096u);
    EXPECT_EQ(g->max_bytes_in_json, 51200u);
    EXPECT_EQ(g->max_included_file_str_len, 10240u);
    EXPECT_EQ(g->track_ip_requests_hash_limit, 1000u);
    EXPECT_EQ(g->track_ip_requests_lifetime_sec, 600u);
    EXPECT_EQ(g->track_ip_requests_limit, 1000u);
    EXPECT_EQ(g->long_running_secs, -1);
    EXPECT_EQ(g->long_running_deadline, -1);
    EXPECT_EQ(g->mod_create_mutate_count, -1);
    EXPECT_EQ(g->mod_high_risk_count, -1);
    EXPECT_EQ(g->stats_interval_secs, 300);
    EXPECT_EQ(g->next_stats_time, kNow + 300) << "an absent interval leaves the schedule";
    EXPECT_EQ(g->signal_wait_time_micro_secs, 500000u);
    EXPECT_EQ(g->config_id, 0u);
    EXPECT_EQ(g->user_function_sample_timeout, 0);
    for (uint8_t flag : {g->track_ip_requests, g->send_last_error, g->send_included_files_auds,
                         g->send_self_deletion, g->send_self_mutation, g->rinit_enabled}) {
        EXPECT_EQ(flag, 0);
    }
    EXPECT_STREQ(g->settings, "{\"settings\": \"uninitialized\"}");
    EXPECT_STREQ(g->rasp_eval, " kept ");
}

TEST(Settings, RepeatedConfigIdAppliesOnlyTheLimits)
{
    auto g = StartupGlobals();
    const std::string doc = R"({"config_id":5,"max_string_len_in_json":7,"mod_high_risk_count":3,
                                "stats_interval_secs":60,"long_running_secs":30})";
    ASSERT_TRUE(Apply(g, doc));
    EXPECT_EQ(g->config_id, 5u);
    EXPECT_EQ(g->mod_high_risk_count, 3);
    EXPECT_EQ(g->next_stats_time, kNow + 60);
    EXPECT_EQ(g->long_running_deadline, kNow + 30);

    // The same id 5 again: max_string_len_in_json is handled before the id check and changes to 9,
    // while mod_high_risk_count and the schedule stay.
    ASSERT_TRUE(Apply(g, R"({"config_id":5,"max_string_len_in_json":9,"mod_high_risk_count":8})", kNow + 100));
    EXPECT_EQ(g->max_string_len_in_json, 9u) << "steps before the identifier still apply";
    EXPECT_EQ(g->mod_high_risk_count, 3) << "the rest is skipped";
    EXPECT_EQ(g->next_stats_time, kNow + 60);
}

TEST(Settings, FirstDocumentWithConfigIdZeroCountsAsRepeat)
{
    auto g = StartupGlobals();
    // config_id 0 equals the zeroed start-up id, so it is a repeat. mod_high_risk_count stays at
    // calloc's 0, not its default -1, while track_ip_requests, read before the check, becomes 1.
    ASSERT_TRUE(Apply(g, R"({"config_id":0,"mod_high_risk_count":3,"track_ip_requests":true})"));
    EXPECT_EQ(g->mod_high_risk_count, 0);
    EXPECT_EQ(g->track_ip_requests, 1);
}

TEST(Settings, LongRunningDeadlineMovesOnlyWhenTheValueChanges)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"long_running_secs":30})"));
    EXPECT_EQ(g->long_running_deadline, kNow + 30);
    // An unchanged 30 at kNow + 10 keeps the deadline at kNow + 30 rather than kNow + 40. A
    // negative value turns the deadline off (-1) but is still stored.
    ASSERT_TRUE(Apply(g, R"({"config_id":2,"long_running_secs":30})", kNow + 10));
    EXPECT_EQ(g->long_running_deadline, kNow + 30);
    ASSERT_TRUE(Apply(g, R"({"config_id":3,"long_running_secs":-4})", kNow + 20));
    EXPECT_EQ(g->long_running_deadline, -1);
    EXPECT_EQ(g->long_running_secs, -4);
}

TEST(Settings, NumbersTruncateTowardZeroAndStayInRange)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"max_string_len_in_json":12.9,"mod_high_risk_count":-2.7,
                             "max_bytes_in_json":-5,"track_ip_requests_lifetime_sec":1e20,
                             "user_function_sample_timeout":10.8,"stats_interval_secs":60.5})"));
    // Each value is truncated toward zero: 12.9 becomes 12 and -2.7 becomes -2. A negative value
    // for an unsigned field becomes 0, and 1e20 saturates to UINT32_MAX. The sample timeout is
    // stored as a deadline, so 10.8 gives kNow + 10.
    EXPECT_EQ(g->max_string_len_in_json, 12u);
    EXPECT_EQ(g->mod_high_risk_count, -2);
    EXPECT_EQ(g->max_bytes_in_json, 0u);
    EXPECT_EQ(g->track_ip_requests_lifetime_sec, 4294967295u);
    EXPECT_EQ(g->user_function_sample_timeout, kNow + 10);
    EXPECT_EQ(g->stats_interval_secs, 60);
}

struct SizeCase {
    const char *member;
    const char *given;                // JSON value as the agent sends it
    uint32_t VelkorGlobals::*field;
    uint32_t result;
    const char *last_error;
};

class Sizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, AreHeldToTheirCaps)
{
    const SizeCase &c = GetParam();
    auto g = StartupGlobals();
    // Builds {"config_id":1,"<member>":<given>}, and the pointer to member picks the field to
    // read.
    ASSERT_TRUE(Apply(g, std::string(R"({"config_id":1,")") + c.member + "\":" + c.given + "}"));
    EXPECT_EQ((*g).*c.field, c.result);
    // A value above its cap leaves a message naming the member, the value as given (1e20 shows as
    // "1e+20") and the cap. A value exactly at the cap leaves none.
    EXPECT_STREQ(g->last_error, c.last_error);
}

INSTANTIATE_TEST_SUITE_P(
    Members, Sizes,
    ::testing::Values(
        SizeCase{"track_ip_requests_hash_limit", "2147483648", &VelkorGlobals::track_ip_requests_hash_limit, 65536,
                 "Setting track_ip_requests_hash_limit 2147483648 held to 65536"},
        SizeCase{"track_ip_requests_hash_limit", "200000000", &VelkorGlobals::track_ip_requests_hash_limit, 65536,
                 "Setting track_ip_requests_hash_limit 200000000 held to 65536"},
        SizeCase{"track_ip_requests_hash_limit", "65536", &VelkorGlobals::track_ip_requests_hash_limit, 65536, ""},
        SizeCase{"track_ip_requests_limit", "1e20", &VelkorGlobals::track_ip_requests_limit, 100000,
                 "Setting track_ip_requests_limit 1e+20 held to 100000"},
        SizeCase{"track_ip_requests_limit", "100001", &VelkorGlobals::track_ip_requests_limit, 100000,
                 "Setting track_ip_requests_limit 100001 held to 100000"},
        SizeCase{"track_ip_requests_limit", "100000", &VelkorGlobals::track_ip_requests_limit, 100000, ""},
        SizeCase{"max_bytes_in_json", "4294967295", &VelkorGlobals::max_bytes_in_json, 65536,
                 "Setting max_bytes_in_json 4294967295 held to 65536"},
        // Truncated first: the fraction does not take it past the cap.
        SizeCase{"max_bytes_in_json", "65536.9", &VelkorGlobals::max_bytes_in_json, 65536, ""},
        SizeCase{"max_bytes_in_json", "-5", &VelkorGlobals::max_bytes_in_json, 0, ""},
        SizeCase{"max_string_len_in_json", "4097", &VelkorGlobals::max_string_len_in_json, 4096,
                 "Setting max_string_len_in_json 4097 held to 4096"},
        SizeCase{"max_string_len_in_json", "4096", &VelkorGlobals::max_string_len_in_json, 4096, ""},
        SizeCase{"max_filepath_len_in_json", "1000000000", &VelkorGlobals::max_filepath_len_in_json, 4096,
                 "Setting max_filepath_len_in_json 1000000000 held to 4096"},
        SizeCase{"max_included_file_str_len", "30691", &VelkorGlobals::max_included_file_str_len, 30690,
                 "Setting max_included_file_str_len 30691 held to 30690"},
        SizeCase{"max_included_file_str_len", "30690", &VelkorGlobals::max_included_file_str_len, 30690, ""},
        SizeCase{"signal_wait_time_micro_secs", "3600000000", &VelkorGlobals::signal_wait_time_micro_secs, 1000000,
                 "Setting signal_wait_time_micro_secs 3600000000 held to 1000000"},
        SizeCase{"signal_wait_time_micro_secs", "1000000", &VelkorGlobals::signal_wait_time_micro_secs, 1000000, ""},
        // A lifetime is only compared with an entry's age: not a size.
        SizeCase{"track_ip_requests_lifetime_sec", "4000000000", &VelkorGlobals::track_ip_requests_lifetime_sec,
                 4000000000u, ""}));

TEST(Settings, HugeBucketCountAllocatesOnlyTheCap)
{
    auto g = StartupGlobals();
    // The table is built with the start-up limit of 1000 before the document raises it. Afterwards
    // it holds 65536 buckets, not 2147483648, and still stores and finds an entry.
    initialize_ip_hash_table(*g);
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"track_ip_requests_hash_limit":2147483648})"));
    EXPECT_EQ(g->ip_hash_buckets, 65536u);
    insert_or_update_ip_hash_table(*g, "1.2.3.4", kNow);
    EXPECT_NE(get_ip_hash_node(*g, "1.2.3.4"), nullptr);
    EXPECT_EQ(g->stats.total_ip_entries, 1u);
}

TEST(Settings, SampleWindowOfNoLengthIsOff)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"user_function_sample_timeout":60})"));
    EXPECT_EQ(g->user_function_sample_timeout, kNow + 60);
    for (const char *value : {"0", "-5", "0.9"}) {
        // config_id is reset each time so the document with id 1 is not a repeat. 0, -5 and 0.9,
        // which truncates to 0, all turn the window off.
        g->config_id = 0;
        ASSERT_TRUE(Apply(g, std::string(R"({"config_id":1,"user_function_sample_timeout":)") + value + "}"));
        EXPECT_EQ(g->user_function_sample_timeout, 0) << value;
    }
}

TEST(Settings, BooleansAreTrueOnlyForJsonTrue)
{
    auto g = StartupGlobals();
    const char *not_true[] = {"1", "\"true\"", "false", "null", "{}"};
    for (const char *value : not_true) {
        // There is no config_id, so each document is applied in full. Every value other than JSON
        // true sets the flag back to 0 instead of leaving it.
        ASSERT_TRUE(Apply(g, std::string(R"({"send_last_error":)") + value + "}"));
        EXPECT_EQ(g->send_last_error, 0) << value;
    }
    ASSERT_TRUE(Apply(g, R"({"send_last_error":true})"));
    EXPECT_EQ(g->send_last_error, 1);
}

TEST(Settings, WrongTypedNumberLeavesItsFieldAlone)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"max_string_len_in_json":50,"signal_wait_time_micro_secs":7})"));
    // A string or an array where a number belongs leaves that field and the stats schedule as they
    // were, while config_id still moves on to 2.
    ASSERT_TRUE(Apply(g, R"({"config_id":2,"max_string_len_in_json":"200","signal_wait_time_micro_secs":[1],
                             "stats_interval_secs":"9"})", kNow + 5));
    EXPECT_EQ(g->max_string_len_in_json, 50u);
    EXPECT_EQ(g->signal_wait_time_micro_secs, 7u);
    EXPECT_EQ(g->stats_interval_secs, 300);
    EXPECT_EQ(g->next_stats_time, kNow + 300);
    EXPECT_EQ(g->config_id, 2u);
}

TEST(Settings, WrongTypedConfigIdCountsAsRepeat)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, R"({"config_id":4})"));
    // A string id counts as a repeat: config_id stays 4 and the mod count keeps -1 from the first
    // document's defaults.
    ASSERT_TRUE(Apply(g, R"({"config_id":"5","mod_high_risk_count":9})"));
    EXPECT_EQ(g->config_id, 4u);
    EXPECT_EQ(g->mod_high_risk_count, -1);
}

TEST(Settings, NotJsonOrNotAnObjectChangesNothing)
{
    for (const char *text : {"", "garbage", "{\"config_id\":", "[1,2]", "42", "\"text\"", "null"}) {
        // Each text gets a fresh record. Only unparsable text must return false; valid JSON that
        // is not an object still changes nothing.
        auto g = StartupGlobals();
        g->max_string_len_in_json = 77;
        bool parsed = Apply(g, text);
        EXPECT_EQ(g->max_string_len_in_json, 77u) << text;
        EXPECT_EQ(g->signal_wait_time_micro_secs, 100000u) << text;
        if (std::string(text) == "" || std::string(text) == "garbage" || std::string(text) == "{\"config_id\":") {
            EXPECT_FALSE(parsed) << text;
        }
    }
}

TEST(Settings, SettingsMemberIsStoredAsUnformattedJson)
{
    auto g = StartupGlobals();
    // Any JSON value is re-printed unformatted and stored. A document without the member keeps the
    // earlier text.
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"settings": { "a" : [1, 2], "b": "x" }})"));
    EXPECT_STREQ(g->settings, R"({"a":[1,2],"b":"x"})");
    ASSERT_TRUE(Apply(g, R"({"config_id":2})"));
    EXPECT_STREQ(g->settings, R"({"a":[1,2],"b":"x"})") << "absent keeps the text";
    ASSERT_TRUE(Apply(g, R"({"config_id":3,"settings":"plain"})"));
    EXPECT_STREQ(g->settings, R"("plain")");
}

struct EvalKeyCase {
    const char *member;
    const char *error;
};

class EvalKey : public ::testing::TestWithParam<EvalKeyCase> {};

TEST_P(EvalKey, MalformedKeyFailsAndKeepsTheRaspCode)
{
    auto g = StartupGlobals();
    g->rasp_eval = strdup(" old(); ");
    std::string doc = std::string(R"({"config_id":1,"mod_high_risk_count":3,"eval_key":)") + GetParam().member +
                      R"(,"rasp_eval":")" + kEvalX + "\"}";
    // The key must be a 24-character hex string; upper and lower case both pass, as the next test
    // shows. A bad key fails the whole call, and rasp_eval, which follows the key, is never
    // applied.
    EXPECT_FALSE(Apply(g, doc));
    EXPECT_STREQ(g->last_error, GetParam().error);
    EXPECT_STREQ(g->rasp_eval, " old(); ");
    EXPECT_EQ(g->mod_high_risk_count, 3) << "everything before the key is applied";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EvalKey,
    ::testing::Values(EvalKeyCase{"\"0123456789abcdef0123456\"", "Invalid eval key length: 23"},
                      EvalKeyCase{"\"\"", "Invalid eval key length: 0"},
                      EvalKeyCase{"\"0123456789abcdef0123456g\"",
                                  "Invalid eval key (expected hex chars): 0123456789abcdef0123456g"},
                      EvalKeyCase{"12", "Invalid eval key (expected a string)"},
                      EvalKeyCase{"null", "Invalid eval key (expected a string)"}));

TEST(Settings, WellFormedEvalKeyLetsTheRaspCodeThrough)
{
    auto g = StartupGlobals();
    std::string doc = std::string(R"({"config_id":1,"eval_key":"0123456789ABCDEFabcdef01","rasp_eval":")") + kEvalX +
                      "\"}";
    EXPECT_TRUE(Apply(g, doc));
    EXPECT_STREQ(g->rasp_eval, " x(); ");
}

struct RaspEvalCase {
    const char *member;         // JSON value of "rasp_eval"
    const char *code;           // stored code afterwards (nullptr: none)
    uint32_t errors;            // rinit_eval_base64decode_error afterwards
    const char *last_error;
};

class RaspEval : public ::testing::TestWithParam<RaspEvalCase> {};

TEST_P(RaspEval, AcceptsOnlyFramedBase64Code)
{
    const RaspEvalCase &c = GetParam();
    auto g = StartupGlobals();
    g->rasp_eval = strdup(" old(); ");
    // An empty string or a non-string value clears the code without counting an error. Text that
    // decodes badly increments the error counter and keeps the old code.
    ASSERT_TRUE(Apply(g, std::string(R"({"config_id":1,"rasp_eval":)") + c.member + "}"));
    if (c.code) {
        EXPECT_STREQ(g->rasp_eval, c.code);
    } else {
        EXPECT_EQ(g->rasp_eval, nullptr);
    }
    EXPECT_EQ(g->stats.rinit_eval_base64decode_error, c.errors);
    EXPECT_STREQ(g->last_error, c.last_error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RaspEval,
    ::testing::Values(
        RaspEvalCase{"\"PD9waHAgeCgpOyA/Pg==\"", " x(); ", 0, ""},
        RaspEvalCase{"\"\"", nullptr, 0, ""}, RaspEvalCase{"17", nullptr, 0, ""},
        // Nine characters or fewer only move the counter.
        RaspEvalCase{"\"QUJDREVGR\"", " old(); ", 1, ""},
        RaspEvalCase{"\"QUJDREVGR0hJ*\"", " old(); ", 1, "Failed to decode RASP eval (base64 error)"},
        // "hello world!" is valid base64 of text without the PHP tags.
        RaspEvalCase{"\"aGVsbG8gd29ybGQh\"", " old(); ", 1, "Failed to decode RASP eval (missing <?php or ?>)"},
        // "<?php a(); ?>12345678": eight bytes after the tag are allowed.
        RaspEvalCase{"\"PD9waHAgYSgpOyA/PjEyMzQ1Njc4\"", " a(); ", 0, ""},
        // "<?php a(); ?>123456789": nine are not.
        RaspEvalCase{"\"PD9waHAgYSgpOyA/PjEyMzQ1Njc4OQ==\"", " old(); ", 1,
                     "Failed to decode RASP eval (missing <?php or ?>)"}));

TEST(Settings, RinitEvalStandsInForAnAbsentRaspEval)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, std::string(R"({"config_id":1,"rinit_eval":")") + kEvalY + "\"}"));
    EXPECT_STREQ(g->rasp_eval, " y(); ");
    // rinit_eval is used only when rasp_eval is absent; with both present, rasp_eval wins.
    ASSERT_TRUE(Apply(g, std::string(R"({"config_id":2,"rasp_eval":")") + kEvalX + R"(","rinit_eval":")" + kEvalY +
                             "\"}"));
    EXPECT_STREQ(g->rasp_eval, " x(); ");
    ASSERT_TRUE(Apply(g, R"({"config_id":3})"));
    EXPECT_STREQ(g->rasp_eval, " x(); ") << "neither member leaves the code";
}

namespace {

// Records what the applier hands the engine glue for the watch list.
struct WatchListCalls {
    int calls = 0;
    std::string last;
};
// The hook takes no context pointer, so the record it fills has to live at file scope.
WatchListCalls watch_list_calls;

void RecordWatchList(VelkorGlobals &, const cJSON *items)
{
    watch_list_calls.calls++;
    char *printed = cJSON_PrintUnformatted(items);
    // A null print result becomes an empty string instead of being copied into the std::string.
    watch_list_calls.last = printed ? printed : "";
    cJSON_free(printed);
}

class WatchListMember : public testing::Test {
  protected:
    void SetUp() override
    {
        // The record is cleared and the hooks saved before the swap, and TearDown restores them,
        // so later tests see the original watch list hook.
        watch_list_calls = {};
        saved_ = settings_engine_hooks;
        settings_engine_hooks.replace_watch_list = RecordWatchList;
    }
    void TearDown() override { settings_engine_hooks = saved_; }

  private:
    SettingsEngineHooks saved_;
};

} // namespace

TEST_F(WatchListMember, AnArrayReplacesTheListAnEmptyOneToo)
{
    auto g = StartupGlobals();
    // The array is passed whole, whatever its elements; an empty array still triggers a call.
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"functions_to_watch":[{"name":"bin2hex"},5]})"));
    EXPECT_EQ(watch_list_calls.calls, 1);
    EXPECT_EQ(watch_list_calls.last, R"([{"name":"bin2hex"},5])");
    ASSERT_TRUE(Apply(g, R"({"config_id":2,"functions_to_watch":[]})"));
    EXPECT_EQ(watch_list_calls.calls, 2);
    EXPECT_EQ(watch_list_calls.last, "[]");
    EXPECT_STREQ(g->last_error, "");
}

TEST_F(WatchListMember, AbsentOrRepeatedDocumentKeepsTheList)
{
    auto g = StartupGlobals();
    ASSERT_TRUE(Apply(g, R"({"config_id":1})"));
    // The first document lacks the member, and the second repeats id 1, so the member is skipped.
    ASSERT_TRUE(Apply(g, R"({"config_id":1,"functions_to_watch":[]})"));
    EXPECT_EQ(watch_list_calls.calls, 0);
}

TEST_F(WatchListMember, AnotherTypeIsMalformedAndKeepsTheList)
{
    for (const char *value : {"null", "{}", "\"bin2hex\"", "1", "true"}) {
        // Each value gets a fresh record. Any type other than an array leaves a message and no
        // call, yet the apply still returns true.
        auto g = StartupGlobals();
        ASSERT_TRUE(Apply(g, std::string(R"({"config_id":1,"functions_to_watch":)") + value + "}")) << value;
        EXPECT_EQ(watch_list_calls.calls, 0) << value;
        EXPECT_STREQ(g->last_error, "Invalid functions_to_watch (expected an array)") << value;
    }
}

namespace {

// The order in which the applier hands hooks to the engine glue.
std::vector<std::string> engine_calls;

void RecordBuiltins(VelkorGlobals &, const cJSON *names)
{
    // A null list is how the applier releases the built-ins; it is recorded as "released".
    char *printed = names ? cJSON_PrintUnformatted(names) : nullptr;
    engine_calls.push_back(std::string("builtins ") + (printed ? printed : "released"));
    cJSON_free(printed);
}

void RecordWatchListOrder(VelkorGlobals &, const cJSON *)
{
    engine_calls.push_back("watch list");
}

} // namespace

TEST(SettingsHooks, BuiltInsAreLetGoBeforeTheWatchListIsReplaced)
{
    SettingsEngineHooks saved = settings_engine_hooks;
    settings_engine_hooks.replace_builtin_hooks = RecordBuiltins;
    settings_engine_hooks.replace_watch_list = RecordWatchListOrder;
    struct {
        const char *document;
        std::vector<std::string> calls;
    } cases[] = {
        // A function may move from the built-ins to the watch list: it is
        // free before the list binds.
        {R"({"config_id":1,"functions_to_watch":[],"rasp_functions":["bin2hex"]})",
         {"builtins released", "watch list", R"(builtins ["bin2hex"])"}},
        // Without a new list the built-ins are replaced once, as before.
        {R"({"config_id":2,"rasp_functions":["bin2hex"]})", {R"(builtins ["bin2hex"])"}},
        {R"({"config_id":3})", {"builtins released"}},
    };
    // All cases share one record, so their ids increase and none of them is a repeat.
    auto g = StartupGlobals();
    for (const auto &c : cases) {
        engine_calls.clear();
        ASSERT_TRUE(Apply(g, c.document)) << c.document;
        EXPECT_EQ(engine_calls, c.calls) << c.document;
    }
    settings_engine_hooks = saved;
}
