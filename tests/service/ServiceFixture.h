#pragma once

// Building blocks of the end-to-end tests: the real veltamc binary run as a child process, a
// broker shared by the tests of a suite, an MQTT peer that plays a device service on that
// broker, and a settings file that points the service at it and at loopback back-office
// endpoints.

#include "ChildProcess.h"
#include "MosquittoBroker.h"
#include "ProcessMemory.h"
#include "Utils.h"
#include "Waits.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace servicetest
{

inline std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One run of the binary to its end: exit status and both outputs.
struct ProgramRun
{
    int status = -1;
    std::string out;
    std::string err;
};

inline ProgramRun runBinary(const std::vector<std::string>& args, const std::string& dir,
                            int timeoutMs = 10000)
{
    std::vector<std::string> argv = {VELTAMC_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = Utils::combinePath(dir, "run.out");
    const std::string err = Utils::combinePath(dir, "run.err");
    ProgramRun run;
    {
        ChildProcess child(argv, out, err);
        run.status = child.wait(timeoutMs);
    }
    run.out = readText(out);
    run.err = readText(err);
    return run;
}

// A test suite whose tests share one broker, started before the first test and stopped after
// the last.
class BrokerSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { broker = new MosquittoBroker(); }
    static void TearDownTestSuite()
    {
        delete broker;
        broker = nullptr;
    }

    static inline MosquittoBroker* broker = nullptr;
};

// A device service on the broker: it records every message of its subscriptions.
class MqttPeer : public mqtt::callback
{
public:
    struct Received
    {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    explicit MqttPeer(const std::string& url, const std::string& id = "test-peer") : client(url, id)
    {
        client.set_callback(*this);
        mqtt::connect_options options;
        options.set_clean_session(true);
        settle(client.connect(options), "connect to " + url);
    }
    ~MqttPeer() override
    {
        try
        {
            // What arrives while the session ends is still taken (the library leaves a message
            // that no callback takes to no one). The client goes last: once its session has ended,
            // or not within the wait, its threads must not deliver to the members that go before
            // it, as they would after a broker resumed with a backlog for this peer.
            if (client.is_connected())
                client.disconnect()->wait_for(scaled(std::chrono::seconds(2)));
            client.disable_callbacks();
        }
        catch (const std::exception&)
        {
        }
    }

    void subscribe(const std::string& filter)
    {
        settle(client.subscribe(filter, 0), "subscribe to " + filter);
    }

    void publish(const std::string& topic, const std::string& payload, bool retained = false)
    {
        settle(client.publish(topic, payload.data(), payload.size(), 0, retained), "publish on " + topic);
    }

    // The next message on the topic that no earlier wait took; false after ms (scaled by the
    // build's factor). A wait for a message that comes ends when it comes: the default bound is
    // what a loaded machine may need.
    bool next(const std::string& topic, Received& message, int ms = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool found = arrived.wait_for(lock, scaled(std::chrono::milliseconds(ms)),
                                            [&] { return find(topic) != received.size(); });
        if (!found)
            return false;
        const size_t index = find(topic);
        message = received[index];
        taken[index] = true;
        return true;
    }

    // Waits for a message on the topic that its sender published now, passing over the copies
    // that the broker kept retained; false after ms (scaled).
    bool nextLive(const std::string& topic, int ms)
    {
        return waitUntil(
            [&]
            {
                Received message;
                while (next(topic, message, 0))
                {
                    if (!message.retained)
                        return true;
                }
                return false;
            },
            std::chrono::milliseconds(ms));
    }

    // The payload of the next message on the topic, or "<none>".
    std::string payload(const std::string& topic, int ms = 30000)
    {
        Received message;
        return next(topic, message, ms) ? message.payload : "<none>";
    }

    nlohmann::json json(const std::string& topic, int ms = 30000)
    {
        const std::string text = payload(topic, ms);
        return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json(text);
    }

    // Every message so far, in arrival order.
    std::vector<Received> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    // Drops what arrived so far.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::fill(taken.begin(), taken.end(), true);
    }

    void message_arrived(mqtt::const_message_ptr message) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back({message->get_topic(), message->to_string(), message->is_retained()});
            taken.push_back(false);
        }
        arrived.notify_all();
    }

private:
    // Waits for the broker's acknowledgement; a failure names what the peer was doing.
    static void settle(const mqtt::token_ptr& token, const std::string& what)
    {
        if (!token->wait_for(scaled(std::chrono::seconds(30))))
            ADD_FAILURE() << "the test peer could not " << what << " within 30 s";
    }

    size_t find(const std::string& topic) const
    {
        for (size_t i = 0; i < received.size(); ++i)
            if (!taken[i] && received[i].topic == topic)
                return i;
        return received.size();
    }

    mqtt::async_client client;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> received;
    std::vector<bool> taken;
};

// A back-office wait for a reply that comes: only a stalled machine reaches it. Tests that
// expect a read time-out set a short one of their own (kSilenceMsec).
constexpr int kPatientMsec = 30000;
constexpr int kSilenceMsec = 400;

// The settings of a test run: one broker, a base topic of its own, loopback endpoints and
// patient back-office time-outs.
inline nlohmann::json settings(const std::string& brokerUrl, const std::string& base,
                               const std::string& velta, const std::string& drumo, const std::string& smc,
                               const std::string& storage)
{
    return {{"mqtt",
             {{"url", brokerUrl}, {"username", ""}, {"password", ""}, {"base", base}, {"keepAliveSec", 60}}},
            {"backend",
             {{"veltaUrl", velta},
              {"drumoUrl", drumo},
              {"smcUrl", smc},
              {"storagePath", storage},
              {"stagePath", storage + "/stage"},
              {"numberOfRetries", 0},
              {"recvTimeoutMsec", kPatientMsec},
              {"connTimeoutMsec", 5000},
              {"cleanupIntervalHours", 12},
              {"cleanupKeepFileCount", 2},
              {"operatorPassKey", ""}}}};
}

inline void writeJson(const std::string& path, const nlohmann::json& json)
{
    std::ofstream(path) << json.dump(4);
}

// Whether a sanitizer reported a fault in the text of a run.
inline bool sanitizerReport(const std::string& text)
{
    return text.find("ThreadSanitizer") != std::string::npos ||
           text.find("AddressSanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

} // namespace servicetest
