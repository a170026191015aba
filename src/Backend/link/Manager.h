#pragma once

#include "Client.h"
#include "Config.h"
#include "Downloader.h"
#include "Error.h"
#include "FileManager.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class OperatingFile;

namespace Backend
{

// The service core's only way into the back office: it routes each request code to its
// endpoint, exchanges it and decodes the reply, drives the downloads and hands their files to
// the store, and reports whether the three endpoints accept a connection.
//
// tranceive, downloadOperatingFiles and init run on the main thread; status runs on any
// thread, and each client's own lock serialises its probe with an exchange in progress.
class Manager
{
public:
    struct Status
    {
        bool velta = false;
        bool drumo = false;
        bool smc = false;
    };

    // How many times one download follows the back office's request for another blacklist.
    static constexpr int MaxBlacklistRounds = 4;
    // How long a download waits for the store to take its files.
    static constexpr int StoreAnswerMsec = 30000;

    explicit Manager(norva::Config& config);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Slot of the back-office settings: points the three clients at the new addresses.
    void init(norva::Config::Backend settings);
    // Points the client at "<address>:<port>" and connects it; a failure is only logged.
    void connect(Client& client, const std::string& url);
    Status status();
    // The endpoint of a request code; "VELTA-MC" for a code the table does not know.
    Client* getClient(const std::string& messageId);

    // One request/reply exchange. Exceptions of the request encoder reach the caller.
    Error tranceive(const std::string& messageId, const nlohmann::ordered_json& params,
                    nlohmann::ordered_json& reply);
    // Downloads operating files and blacklists as downloadControl asks and hands them to the
    // store; files becomes the batch the store parsed. downloadControl is updated in place.
    Error downloadOperatingFiles(std::vector<std::shared_ptr<OperatingFile>>& files,
                                 std::string serviceAccountId, const std::string& samId,
                                 std::string& downloadControl);

    // The store of operating files, for its list and its batch signal.
    FileManager& fileStore() { return fileManager; }

    static bool isSensitive(const std::string& path);
    static void printMessage(const std::string& title, const nlohmann::ordered_json& message);

private:
    // Queues the archives to the store and waits for the batch they make, at most waitMs.
    void handOver(const Downloader::Files& archives, std::vector<std::shared_ptr<OperatingFile>>& files);
    void queue(const Downloader::Files& archives, uint64_t batch);
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    norva::Config& config;
    Client velta;
    Client drumo;
    Client smc;
    FileManager fileManager;
    Downloader downloader;
    int initSlot = 0;
};

} // namespace Backend
