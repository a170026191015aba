#pragma once

#include "MQTTInFlight.h"

#include <mqtt/async_client.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TCPClient;

// Keeps the MQTT library working while it holds a message that it has not written out, or works
// on a connect.
//
// The library's network thread writes the rest of a message that a socket did not take at once,
// and goes on with a connect, only when it wakes, and it wakes for incoming data or after a second
// without any: alone, a large message goes out a socket buffer a second, a fraction of the
// broker's pace, and beside an idle connection a connect takes a second a step. The library has
// no call that wakes that thread, so the waker gives it incoming data: a client of the library of
// its own, connected to a peer on loopback in this process, which sends it a ping response every
// WakeMsec while the in-flight count holds a message. Each one wakes the network thread, which
// then writes what the broker's socket takes. Nothing of it reaches the broker. With nothing held
// and no connect under way, its thread sleeps until there is.
//
// A connect is quiet. Its steps wait on the broker, and a healthy one answers within a few
// milliseconds: the waker wakes a connect every WakeMsec for its first ConnectBurst, then after
// pauses as long as the connect has been under way, and no more once they reach the library's
// own second. A connect to a broker that takes the connection and never answers (stopped, or
// overloaded) costs some ten wakes, not one every WakeMsec through its time-out, whatever the
// number of attempts.
//
// A stall stays visible. The library's keep-alive notes a ping due for a session not written to
// for a keep-alive, and ends the session when that ping could not go out in 1.5 more; a session
// written to lately but with a write still left over it leaves alone. Each time the library's
// network thread finds any of its sockets writable, it goes over the sockets with a write left
// over and marks each as just written to, whether a byte moved or not. The waker's idle socket is
// always writable, so beside it that happens at every turn, and a session whose socket is full
// never looks idle, wakes or not; alone, the full socket is not writable, no mark is made, and
// the session ends within 2.5 keep-alives. So the waker watches the session's socket (the one
// of this process connected to the broker's address): it wakes the library only while that
// socket has room, and a socket that has had no room, its broker acknowledging no byte of it, for
// 1.5 times the session's keep-alive is shut down, which the library reports as any lost session.
// While the socket has no room the waker's thread does not turn: it waits for room, for its stop,
// or for its next look at what the broker acknowledged, once a second; a held stall costs nothing.
//
// The peer serves its own client only: that client's CONNECT carries a secret of fresh random
// bytes as its password. Any other connection is closed without a byte and named in the log with
// what it sent, also one still connected, or waiting to be accepted, when its own client is in;
// the peer goes on listening for its own client, then closes its listening port.
//
// The library frees its read buffer, and what it holds of an ended session, only once no client
// of it is left, this one included: the owner destroys its waker whenever it lets its own client
// go. A message given up as its session was lost while it was being written, the library frees
// as a connection of one of its clients closes: the owner replaces its waker for that too, as it
// connects again. The waker replaced goes once the new one is served, or has failed: until then
// it wakes the library every WakeMsec, work or not, for the new waker's connect and its owner's,
// which alone would each wait for the library's own second, as its network thread takes a new
// socket into its watch only when it next turns. With it gone the library has freed what it gave
// up, and the in-flight count forgets it. Without a waker, or when it fails, messages still go
// out, at the library's own pace (the failure is logged once, with its reason).
class MQTTWaker
{
public:
    static constexpr int WakeMsec = 10;
    // How long a connect alone is woken every WakeMsec; after it, as long a pause as the connect
    // has been under way, and none once that reaches the library's own second.
    static constexpr std::chrono::milliseconds ConnectBurst{50};

    // Starts the peer and connects the waker's client to it; the connection completes on the
    // library's threads. inFlight must outlive the waker. listening, when given, is called with
    // the peer's port before the client connects.
    explicit MQTTWaker(MQTTInFlight& inFlight, const std::function<void(unsigned short)>& listening = {});
    // A waker that replaces another, which it lets go once it is served or has failed (see above).
    MQTTWaker(MQTTInFlight& inFlight, std::unique_ptr<MQTTWaker> replaced);
    ~MQTTWaker();
    MQTTWaker(const MQTTWaker&) = delete;
    MQTTWaker& operator=(const MQTTWaker&) = delete;

    // Waits up to timeout for the waker's client to be served by the peer; whether it is.
    bool waitServing(std::chrono::milliseconds timeout) const;
    // The wakes sent so far.
    unsigned long wakes() const { return m_wakes; }
    // The times the waking thread looked for work so far.
    unsigned long turns() const { return m_turns; }
    // The wakes that the waker replaced gave while it handed over to this one; 0 while it is kept.
    unsigned long handOverWakes() const { return m_handOverWakes; }

private:
    // A connection to the peer that has not shown the secret yet, with what it sent so far.
    struct Caller
    {
        int fd;
        unsigned short port;
        std::vector<uint8_t> sent;
    };

    // Starts the peer, its thread and the client; a failure is logged and lets the waker replaced go.
    void start(const std::function<void(unsigned short)>& listening);
    // The wake channel and the listening port; why not, empty text once they are open.
    std::string startPeer();
    void startClient();
    // The peer: accepts the waker's client, answers its connect, then wakes it while there is
    // work, until stopped or the client leaves.
    void serve();
    bool greet();
    // Waits, at most as long as a greeting, until the library has ended its client's connect.
    void awaitConnected();
    // What a caller sent so far.
    enum class Sent
    {
        Nothing,
        Part,
        NoConnect,
        ConnectWithoutSecret,
        Secret,
    };

    // Takes every connection that waits on the listening port.
    void acceptCallers();
    // Reads what a caller sent; the caller's descriptor when its CONNECT carries the secret, -1
    // when it is a stranger (dismissed), -2 while its CONNECT is not whole yet.
    int admit(Caller& caller);
    Sent judge(const std::vector<uint8_t>& sent) const;
    // Closes a stranger's connection and names it with what it sent.
    void dismiss(Caller& caller);
    bool wakeWhileWorking();
    // The pause after a wake: WakeMsec while a message is held, longer for a connect alone (see
    // ConnectBurst); it ends early once a message is held or another connect starts.
    void pauseAfterWake();
    // Waits for room in the session's full sockets (see sessionTakesBytes), for the stop, or for
    // the next look at the stall, whichever comes first.
    void awaitRoom();
    // Whether the socket of the session, where it is known, can take bytes now; one that took
    // none for 1.5 times the session's keep-alive is ended (endStalled).
    bool sessionTakesBytes();
    void endStalled(const std::vector<int>& sockets, std::chrono::steady_clock::duration stalled);
    // Lets the waker replaced go, with what the library gave up: its client's connection closes.
    void letGoReplaced();
    // This waker is being replaced: it wakes the library, work or not, until it is let go.
    void handOver();
    void fail(const std::string& why);

    MQTTInFlight& m_inFlight;
    // The waker replaced, until this one is served or has failed.
    std::unique_ptr<MQTTWaker> m_replaced;
    std::string m_secret;
    // Written once the waker stops, to end a wait for room.
    int m_wakeChannel = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_handingOver{false};
    // Ends a wait for work: set once the waker stops or hands over.
    std::atomic<bool> m_leaveWaits{false};
    std::atomic<bool> m_serving{false};
    std::atomic<unsigned long> m_wakes{0};
    std::atomic<unsigned long> m_turns{0};
    std::atomic<unsigned long> m_handOverWakes{0};
    // The wakes given before this waker began to hand over.
    unsigned long m_wakesBeforeHandOver = 0;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::vector<Caller> m_callers;
    // The strangers closed so far.
    int m_strangers = 0;
    std::unique_ptr<TCPClient> m_peer;
    // The descriptors last found connected to the session's address, and that address, as text
    // and as a socket address (of length 0 when it is not numeric).
    std::vector<int> m_sessionSockets;
    std::string m_sessionAddress;
    sockaddr_storage m_sessionPeer{};
    socklen_t m_sessionPeerLength = 0;
    std::chrono::steady_clock::time_point m_sessionFound;
    // The session's sockets found with no room at the last look.
    std::vector<int> m_fullSockets;
    // Since when the session's socket has had no room, and the bytes it held unacknowledged then.
    std::chrono::steady_clock::time_point m_stalledSince;
    uint64_t m_stalledQueued = 0;
    // Guards m_client and m_connecting while the client starts: the peer's thread, already
    // serving, awaits the connect's end.
    std::mutex m_clientLock;
    std::unique_ptr<mqtt::async_client> m_client;
    mqtt::token_ptr m_connecting;
    std::thread m_thread;
};
