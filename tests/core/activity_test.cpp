// The history of what the service used: written by the client as the service lists,
// activates and deactivates, as the user allows or denies, as streams end and as the
// service resets this machine; private, bounded, and without a key.

#include "core/activity_log.hpp"
#include "tests/support/blocking_queue.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>


namespace orbweave {
namespace {

using namespace std::chrono_literals;
using callback::state_type;
constexpr auto deadline = 15s;

class History : public ::testing::Test {
protected:
    History()
    {
        app.set_secret(secret);
        // Every activation asks; the test answers as a rule (at once) or as a user (later).
        app.on_permission([this](callback::source_type::type, const std::string&, const std::string&,
                                 callback::request_type::type kind, const callback::request& request) {
            if (kind == callback::request_type::list || !ask_user)
                return request.answer(true);
            asked.push(request);
        });
        app.start();
        EXPECT_TRUE(app.wait_for_state(state_type::connected, deadline));
    }

    Json activate(const std::string& id, const std::string& key)
    {
        return service.reply_payload(
            service.activate(sim::activation::of(id, "rtmp://producer:hunter2@127.0.0.1:1935/live/show?token=t0k", key)),
            deadline);
    }

    /// The history's events, oldest first, once it holds count of them.
    std::vector<Json> events(std::size_t count)
    {
        std::vector<Json> recent;
        EXPECT_TRUE(test::eventually([&] { return (recent = log->recent(100)).size() >= count; }, deadline))
            << test::file_text(log->path());
        return std::vector<Json>(recent.rbegin(), recent.rend());
    }

    sim::service_sim service;
    const std::string secret = service.issue_secret({"Ann", ""});
    test::temp_dir state;
    std::shared_ptr<activity_log> log = std::make_shared<activity_log>(state.file("orbweave/activity.jsonl"));
    test::client_harness app{service, false, [this](client_options& options) {
                                 test::use_fake_workers(options);
                                 options.activity = log;
                             }};
    std::atomic<bool> ask_user{false};
    test::blocking_queue<callback::request> asked;
};

TEST_F(History, TellsWhatTheServiceUsedWhoDecidedAndHowEachStreamEndedWithoutAKey)
{
    Json listed = service.reply_payload(service.list("screen"), deadline);
    std::string first = listed["results"][0].value("id", "");
    std::string second = listed["results"][1].value("id", "");

    // Allowed by rule, then deactivated by the service.
    EXPECT_EQ(activate(first, "sk_live_0123456789"), Json({{"status", "Success"}}));
    EXPECT_EQ(service.reply_payload(service.deactivate(first), deadline), Json({{"status", "Success"}}));
    // Asked, and the user says no.
    ask_user = true;
    auto denied = service.activate(sim::activation::of(second, "rtmp://127.0.0.1/live", "sk_live_0123456789"));
    auto request = asked.pop(deadline);
    ASSERT_TRUE(request);
    request->answer(false);
    EXPECT_EQ(service.reply_payload(denied, deadline), Json({{"status", "Rejected"}}));
    ask_user = false;
    // An ingest gone for good ends its stream.
    EXPECT_EQ(activate(first, "ingest-gone"), Json({{"status", "Success"}}));
    events(6);
    // A stream that runs when the service resets this machine.
    EXPECT_EQ(activate(second, "ok"), Json({{"status", "Success"}}));
    ASSERT_TRUE(app.wait_for_state(state_type::streaming, deadline));
    service.reset();
    EXPECT_TRUE(app.wait_for_state(state_type::disconnected, deadline));

    std::vector<Json> all = events(9);
    ASSERT_EQ(all.size(), 9u) << test::file_text(log->path());
    auto expect = [&](std::size_t at, const Json& fields) {
        SCOPED_TRACE(at);
        for (const auto& [key, value] : fields.items())
            EXPECT_EQ(all[at].value(key, Json()), value) << all[at];
        EXPECT_FALSE(all[at].value("time", "").empty());
    };
    const std::string ingest = "rtmp://127.0.0.1:1935";
    expect(0, {{"event", "list"}, {"kind", "screen"}, {"decided", "rule"}, {"outcome", "listed"}});
    expect(1, {{"event", "activate"}, {"kind", "screen"}, {"source", "Display 1"}, {"ingest", ingest},
               {"decided", "rule"}, {"outcome", "started"}});
    expect(2, {{"event", "deactivate"}, {"source", "Display 1"}, {"reason", "stopped by the service"}});
    EXPECT_TRUE(all[2]["duration"].is_number()) << all[2];
    expect(3, {{"event", "deny"}, {"source", "Display 2"}, {"decided", "user"}, {"outcome", "rejected"}});
    expect(4, {{"event", "activate"}, {"source", "Display 1"}, {"outcome", "started"}});
    expect(5, {{"event", "ended"}, {"source", "Display 1"}, {"ingest", ingest},
               {"reason", "rtmp disconnected: the ingest did not come back within 30 s"}});
    EXPECT_TRUE(all[5]["duration"].is_number()) << all[5];
    expect(6, {{"event", "activate"}, {"source", "Display 2"}, {"outcome", "started"}});
    expect(7, {{"event", "ended"}, {"source", "Display 2"}, {"reason", "the service reset this machine"}});
    expect(8, {{"event", "reset"}});

    // The time is ISO 8601 with the offset: 2024-05-01T14:03:07.250+02:00.
    std::string time = all[0].value("time", "");
    ASSERT_EQ(time.size(), 29u) << time;
    EXPECT_EQ(time[10], 'T');
    EXPECT_TRUE(time[23] == '+' || time[23] == '-') << time;
    EXPECT_EQ(time[26], ':');

    std::string text = test::file_text(log->path());
    for (const std::string& secret : {std::string("sk_live"), std::string("hunter2"), std::string("producer"),
                                      std::string("/live"), std::string("t0k"), secret})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_EQ(test::mode_of(log->path()), 0600u);
}

TEST(HistoryFile, RotatesAtOneMegabyteKeepingOneOldFileBothPrivate)
{
    test::temp_dir state;
    activity_log log(state.file("activity.jsonl"));
    activity_event event;
    event.event = "list";
    event.kind = callback::source_type::window;
    event.source = std::string(200, 'w');
    event.decided = "rule";
    event.outcome = "listed";
    const std::size_t line = json::dump(event.to_json(std::chrono::system_clock::now())).size() + 1;
    const std::size_t per_file = activity_log::default_rotate_bytes / line;

    // Up to 1 MB the file grows; the line that would pass it starts a new one.
    for (std::size_t i = 0; i < per_file; ++i)
        log.record(event);
    EXPECT_EQ(test::mode_of(log.path() + ".1"), 0u) << "rotated early";
    const std::string next(200, 'n'); // a line as long as the others
    event.source = next;
    log.record(event);
    EXPECT_EQ(test::mode_of(log.path() + ".1"), 0600u);
    EXPECT_EQ(test::mode_of(log.path()), 0600u);
    EXPECT_LE(test::file_text(log.path() + ".1").size(), activity_log::default_rotate_bytes);
    EXPECT_EQ(test::file_text(log.path()).size(), line);

    // The newest first, across both files.
    std::vector<Json> recent = log.recent(3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].value("source", ""), next);
    EXPECT_EQ(recent[1].value("source", ""), std::string(200, 'w'));

    // A second rotation replaces the old file: never more than two.
    event.source = std::string(200, 'o');
    for (std::size_t i = 0; i < per_file; ++i)
        log.record(event);
    EXPECT_NE(test::file_text(log.path() + ".1").find(next), std::string::npos);
    EXPECT_EQ(test::file_text(log.path() + ".1").find(std::string(200, 'w')), std::string::npos);
    EXPECT_LE(test::file_text(log.path() + ".1").size() + test::file_text(log.path()).size(), 2 * activity_log::default_rotate_bytes);
    EXPECT_EQ(test::mode_of(log.path() + ".2"), 0u);

    log.clear();
    EXPECT_TRUE(log.recent(50).empty());
    EXPECT_EQ(test::mode_of(log.path() + ".1"), 0u);
}

TEST(HistoryFile, TheIngestIsItsSchemeAndHostOnly)
{
    EXPECT_EQ(activity_log::ingest_of("rtmp://ingest.example/live/KEY"), "rtmp://ingest.example");
    EXPECT_EQ(activity_log::ingest_of("rtmps://user:pass@ingest.example:443/app?key=1"), "rtmps://ingest.example:443");
    EXPECT_EQ(activity_log::ingest_of("rtmp://[::1]:1935"), "rtmp://[::1]:1935");
    EXPECT_EQ(activity_log::ingest_of("no scheme/KEY"), "");
    EXPECT_EQ(activity_log::ingest_of("rtmp:///path"), "");
}

} // namespace
} // namespace orbweave
