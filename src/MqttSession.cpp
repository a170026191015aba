#include "MqttSession.h"

#include "CLI.h"
#include "String.h"
#include "Thread.h"
#include "Utils.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace norva
{

namespace
{

const char* const kWill = "{ \"service\": false }";

} // namespace

MqttSession::MqttSession(const Basalt::Service& logger, Owner owner) : logger(logger), owner(std::move(owner))
{
}

MqttSession::~MqttSession()
{
    // The check holds a client: it ends before the clients go, and a slot still running starts
    // no other.
    {
        std::lock_guard<Mutex> guard(checkLock);
        {
            std::lock_guard<std::mutex> pause(checkPauseLock);
            closing = true;
        }
        checkPause.notify_all();
        if (versionCheck.joinable())
            versionCheck.join();
    }
    std::vector<std::shared_ptr<MQTT::Client>> clients;
    {
        std::lock_guard<Mutex> guard(clientLock);
        if (client)
            clients.push_back(std::move(client));
        client.reset();
    }
    clients.insert(clients.end(), retired.begin(), retired.end());
    retired.clear();
    // The clients go here, on this thread: each joins its event thread, whose slots see that
    // their client is no longer current and end.
    clients.clear();
}

std::string MqttSession::clientId()
{
    return String::format("%s_%s", CLI::AppName, Utils::getProcessId().c_str());
}

void MqttSession::guarded(const std::function<void()>& work)
{
    try
    {
        work();
    }
    catch (const std::exception& e)
    {
        logger.log(Log::Error, "ERROR: %s", e.what());
    }
    catch (...)
    {
        logger.log(Log::Error, "ERROR: unknown exception");
    }
}

std::shared_ptr<MQTT::Client> MqttSession::current()
{
    std::lock_guard<Mutex> guard(clientLock);
    return client;
}

bool MqttSession::isCurrent(const MQTT::Client* candidate)
{
    std::lock_guard<Mutex> guard(clientLock);
    return client.get() == candidate;
}

void MqttSession::pruneRetired()
{
    for (auto it = retired.begin(); it != retired.end();)
        it = it->use_count() == 1 ? retired.erase(it) : it + 1;
}

void MqttSession::makeCurrent(const std::shared_ptr<MQTT::Client>& fresh)
{
    std::shared_ptr<MQTT::Client> previous;
    {
        std::lock_guard<Mutex> guard(clientLock);
        previous = client;
        client = fresh;
    }
    if (!previous)
        return;
    // A slot still running for the old client ends once it sees it is no longer current.
    previous->connected.disconnect(clientSlots.connected);
    previous->connectFailed.disconnect(clientSlots.connectFailed);
    previous->disconnected.disconnect(clientSlots.disconnected);
    previous->subscribed.disconnect(clientSlots.subscribed);
    previous->messageReceived.disconnect(clientSlots.messageReceived);
    retired.push_back(previous);
}

void MqttSession::connectSlots(const std::shared_ptr<MQTT::Client>& fresh)
{
    MQTT::Client* sender = fresh.get();
    clientSlots.connected = fresh->connected.connect([this, sender] { onConnected(sender); });
    clientSlots.connectFailed = fresh->connectFailed.connect([this, sender](const std::string& reason)
                                                             { onConnectFailed(sender, reason); });
    clientSlots.disconnected = fresh->disconnected.connect([this, sender] { onDisconnected(sender); });
    clientSlots.subscribed =
        fresh->subscribed.connect([this](const std::string& topic) { onSubscribed(topic); });
    clientSlots.messageReceived =
        fresh->messageReceived.connect([this](const MQTT::Message& message) { onMessageReceived(message); });
}

std::shared_ptr<MQTT::Client> MqttSession::startClient(const Config::Mqtt& settings)
{
    const std::string id = clientId();
    logger.log(Log::Info, "Connecting to MQTT broker %s (Client ID: %s)", settings.url.c_str(), id.c_str());
    const auto fresh = std::make_shared<MQTT::Client>();
    fresh->setClientId(id);
    fresh->setUrl(settings.url);
    if (const std::shared_ptr<MQTT::Client> previous = current())
        fresh->takeVersionFrom(*previous);
    fresh->setUsername(settings.username);
    fresh->setPassword(settings.password);
    fresh->setKeepAlive(static_cast<unsigned long>(settings.keepAliveSec));
    fresh->setBase(settings.base);
    fresh->setWill("status", kWill);
    // Current only once set up: the store's thread may publish through the current client at
    // any moment, its start-up batch included.
    makeCurrent(fresh);
    // Ends the replaced clients now, so that none of them holds the client id on the broker.
    pruneRetired();
    connectSlots(fresh);
    disconnectAsked = false;
    attempting = true;
    sessionSettings = settings;
    return fresh;
}

void MqttSession::start(const Config::Mqtt& settings)
{
    const auto fresh = startClient(settings);
    while (!fresh->connect())
        Thread::sleep(ReconnectDelayMsec);
    fresh->connected.latch.Wait(-1);
}

void MqttSession::restore(const Config::Mqtt& settings)
{
    if (sessionSettings != settings)
        start(settings);
}

std::string MqttSession::tryOut(const Config::Mqtt& settings, std::chrono::steady_clock::time_point until)
{
    {
        std::lock_guard<Mutex> guard(trialLock);
        trialFailure.clear();
    }
    onTrial = true;
    const auto fresh = startClient(settings);
    // The first race counts: it ends at the trial's end too.
    fresh->setAttemptsUntil(until);
    const std::string failure =
        fresh->connect() ? awaitTrial(*fresh, until) : "connection could not be started";
    onTrial = false;
    if (!failure.empty())
    {
        disconnectAsked = true;
        fresh->disconnect();
        return failure;
    }
    fresh->setAttemptsUntil(std::chrono::steady_clock::time_point::max());
    return failure;
}

std::string MqttSession::awaitTrial(MQTT::Client& trial, std::chrono::steady_clock::time_point until)
{
    while (std::chrono::steady_clock::now() < until)
    {
        if (trial.connected.latch.Wait(50))
            return "";
        std::lock_guard<Mutex> guard(trialLock);
        if (!trialFailure.empty())
            return trialFailure;
    }
    return "no connection within " + std::to_string(TrialConnectMsec / 1000) + " s; " + trial.roundSummary();
}

void MqttSession::onConnected(MQTT::Client* sender)
{
    guarded(
        [&]
        {
            attempting = false;
            {
                // A check that waits to ask about an earlier session ends now.
                std::lock_guard<std::mutex> pause(checkPauseLock);
                ++sessions;
            }
            checkPause.notify_all();
            owner.connected(*sender);
            if (sender->onFallbackVersion())
                checkVersionLater(sender);
        });
}

void MqttSession::checkVersionLater(MQTT::Client* sender)
{
    const std::shared_ptr<MQTT::Client> checked = current();
    if (checked.get() != sender)
        return;
    const unsigned session = sessions;
    std::lock_guard<Mutex> guard(checkLock);
    if (closing)
        return;
    // The check of an earlier session has asked its broker by now, or soon will.
    if (versionCheck.joinable())
        versionCheck.join();
    versionCheck =
        std::thread([this, checked, session] { guarded([&] { askUntilMqtt5(checked, session); }); });
}

bool MqttSession::pauseCheck(unsigned session, int msec)
{
    std::unique_lock<std::mutex> pause(checkPauseLock);
    checkPause.wait_for(pause, std::chrono::milliseconds(msec),
                        [&] { return closing || sessions != session; });
    return !closing && sessions == session;
}

void MqttSession::askUntilMqtt5(const std::shared_ptr<MQTT::Client>& checked, unsigned session)
{
    // The broker closed an MQTT 5 attempt: it may have been full, restarting or behind a proxy
    // for a while, so it is asked again, less and less often, for as long as the session lasts.
    for (int pauseMsec = 0; pauseCheck(session, pauseMsec); pauseMsec = nextCheckPause(pauseMsec))
    {
        if (!stands(*checked, session))
            return;
        const MQTTVersionProbe::Answer answer =
            checked->askVersion([&] { return !stands(*checked, session); });
        // A session that ended while its question ran gets no line, and its question no successor.
        if (!stands(*checked, session))
            return;
        if (answer == MQTTVersionProbe::Answer::TakesMqtt5)
            return replaceIfMqtt5(checked, session);
        if (answer == MQTTVersionProbe::Answer::RefusesMqtt5)
        {
            logger.log(Log::Info, "The MQTT 3.1.1 session stays; asked for MQTT 5, the broker: %s",
                       MQTTVersionProbe::name(answer));
            return;
        }
        logger.log(Log::Info,
                   "The MQTT 3.1.1 session stays; asked for MQTT 5, the broker: %s; asked again in %d s",
                   MQTTVersionProbe::name(answer), nextCheckPause(pauseMsec) / 1000);
    }
}

bool MqttSession::stands(MQTT::Client& checked, unsigned session)
{
    {
        std::lock_guard<std::mutex> pause(checkPauseLock);
        if (closing || sessions != session)
            return false;
    }
    return !disconnectAsked && isCurrent(&checked) && checked.isConnected();
}

int MqttSession::nextCheckPause(int pauseMsec)
{
    return pauseMsec == 0 ? FirstCheckPauseMsec : std::min(2 * pauseMsec, LastCheckPauseMsec);
}

void MqttSession::replaceIfMqtt5(const std::shared_ptr<MQTT::Client>& checked, unsigned session)
{
    // The question may be answered before the subscriptions are: ended while the broker still
    // owes answers, the session could be taken for a lost one and its will published.
    checked->awaitSubscriptions(SubscriptionWaitMsec);
    if (!stands(*checked, session))
        return;
    logger.log(Log::Warning, "Replacing the MQTT 3.1.1 session with an MQTT 5 one: the broker answers an "
                             "MQTT 5 connect");
    endAndReconnect(*checked);
}

bool MqttSession::endAndReconnect(MQTT::Client& ended)
{
    renewing = true;
    if (ended.disconnect())
        return true;
    renewing = false;
    return false;
}

void MqttSession::reconnect(MQTT::Client* sender, int delayMsec)
{
    Thread::sleep(delayMsec);
    // One attempt at a time: a second report of the same loss must not start a second chain.
    while (!disconnectAsked && isCurrent(sender) && !attempting.exchange(true))
    {
        if (sender->connect())
            return;
        attempting = false;
        Thread::sleep(ReconnectDelayMsec);
    }
}

void MqttSession::onDisconnected(MQTT::Client* sender)
{
    guarded(
        [&]
        {
            owner.disconnected();
            const bool renewal = renewing.exchange(false);
            if (disconnectAsked || !isCurrent(sender) || attempting)
                return;
            reconnect(sender, renewal ? 0 : ReconnectDelayMsec);
        });
}

void MqttSession::onConnectFailed(MQTT::Client* sender, const std::string& reason)
{
    guarded(
        [&]
        {
            owner.connectFailed(reason);
            attempting = false;
            if (disconnectAsked || !isCurrent(sender))
                return;
            // A broker that refused MQTT 5 in its answer, or closed the attempt without one, is
            // asked with 3.1.1 at once, and the addresses of the round not tried yet have their
            // turn at once, before new settings are judged too.
            const bool atOnce = sender->settleVersion();
            if (onTrial)
            {
                if (atOnce)
                {
                    attempting = true;
                    if (sender->connect())
                        return;
                    attempting = false;
                }
                std::lock_guard<Mutex> guard(trialLock);
                trialFailure =
                    (reason.empty() ? "connection failed" : reason) + "; " + sender->roundSummary();
                return;
            }
            reconnect(sender, atOnce ? 0 : ReconnectDelayMsec);
        });
}

void MqttSession::onSubscribed(const std::string& topic)
{
    owner.subscribed(topic);
}

void MqttSession::onMessageReceived(const MQTT::Message& message)
{
    guarded([&] { owner.received(message); });
}

void MqttSession::endSession()
{
    const std::shared_ptr<MQTT::Client> previous = current();
    disconnectAsked = true;
    if (!previous)
        return;
    while (previous->disconnected.latch.Try())
    {
    }
    if (previous->disconnect())
        previous->disconnected.latch.Wait(DisconnectWaitMsec);
}

void MqttSession::change(const Config::Mqtt& settings)
{
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TrialConnectMsec - RestoreReserveMsec);
    endSession();
    // Settings that cannot connect would leave the service unreachable for good: they are
    // refused, and the caller of the change brings the previous session back.
    const std::string failure = tryOut(settings, until);
    if (failure.empty())
        return;
    logger.log(Log::Error, "ERROR: MQTT settings refused : %s", failure.c_str());
    throw std::runtime_error(failure);
}

void MqttSession::close()
{
    const std::shared_ptr<MQTT::Client> closing = current();
    if (closing)
        closing->disconnect();
}

void MqttSession::renew(size_t bytes)
{
    logger.log(Log::Warning, "Renewing the MQTT session to release a message of %zu bytes", bytes);
    // The MQTT library lets go of its read buffer only once no client of this process is left.
    pruneRetired();
    const std::shared_ptr<MQTT::Client> renewed = current();
    if (!renewed)
        return;
    while (renewed->connected.latch.Try())
    {
    }
    // No session to end: the reconnection of a lost one is under way already.
    if (!endAndReconnect(*renewed))
        return;
    // Commands wait for the new session, as at a reconnection, but never longer than an attempt
    // may take: the owner goes on serving what it holds.
    renewed->connected.latch.Wait(MQTTClient::ConnectTimeoutSec * 1000);
    renewing = false;
}

} // namespace norva
