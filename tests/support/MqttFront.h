#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A front of a real broker on an ephemeral 127.0.0.1 port: it relays each client's connection to
// the broker, and plays what a broker or a network does to a session that a test cannot make a
// real broker do on cue: an MQTT 5 DISCONNECT with any reason code, a connection that is cut,
// one that falls silent, a broker that speaks only MQTT 3.1.1 (it closes the connection on
// an MQTT 5 CONNECT, before any answer, and relays the others), and one that takes new
// connections but never answers them.
//
// What the broker sends is relayed packet by packet, so a DISCONNECT goes in between two
// packets. Every wait is bounded; the destructor closes every connection.
//
//     MosquittoBroker broker;
//     MqttFront front(broker.port());
//     client.setUrl(front.url());
//     front.disconnectAll(0x8B);                   // "server shutting down", then closed
class MqttFront
{
public:
    explicit MqttFront(unsigned short brokerPort, bool closesOnMqtt5 = false);
    // Listening on the address and port given (port 0: a free one), for host names of a test's
    // own whose addresses share a port.
    MqttFront(unsigned short brokerPort, const std::string& address, unsigned short port);
    ~MqttFront();
    MqttFront(const MqttFront&) = delete;
    MqttFront& operator=(const MqttFront&) = delete;

    // The server URI for an MQTT client: "tcp://<address>:<port>".
    std::string url() const;
    unsigned short port() const { return m_port; }
    // The protocol level of each connect so far (3 for MQTT 3.1, 4 for MQTT 3.1.1, 5 for MQTT 5).
    std::vector<int> levels() const;
    // When each connect of levels() arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    // The number of connections that are relayed now.
    int open() const;
    // The number of TCP connections taken so far, with a CONNECT or without.
    int accepted() const;
    // The most connections open at once whose CONNECT had an empty client id: the service's own
    // questions about the version, which carry none, while its sessions carry theirs. Counted as
    // each question's CONNECT arrives, of the questions before it whose client had not closed its
    // side by then, however late the front's own threads see such a close.
    int mostQuestionsAtOnce() const;
    // The number of such connections open now, as the front's threads have seen them.
    int questionsOpen() const;
    // The number of questions asked so far.
    int questionsAsked() const;
    // The bytes relayed from clients to the broker past their CONNECT so far (what holdUpstream
    // held aside).
    uint64_t upstreamBytes() const { return m_upstreamBytes; }
    // The pauses of 500 ms or more between two reads of bytes that clients sent past their
    // CONNECT, since the last call of countUpstreamPauses: a client that writes only at times.
    void countUpstreamPauses();
    int upstreamPauses() const { return m_upstreamPauses; }

    // Sends each relayed client an MQTT 5 DISCONNECT with the reason code, then closes its
    // connection and the one to the broker.
    void disconnectAll(uint8_t reason);
    // Closes every relayed connection without a word.
    void cutAll();
    // Closes the connections relayed to the broker without a word, leaving those held or not yet
    // relayed as they are.
    void cutRelayed();
    // Stops relaying, in both directions, without closing anything: the client hears nothing
    // more, not even the answers to its keep-alive pings. Later connections are relayed.
    void freezeAll();
    // While set, a new connection is taken and its CONNECT read, then nothing more: no answer, no
    // relaying, until the client closes it. Sessions relayed already go on.
    void holdNew(bool hold) { m_holding = hold; }
    // While set, every new question is held as by holdNew, also where closeMqtt5 or
    // closeNextMqtt5 would close it; sessions are treated as without it.
    void holdQuestions(bool hold) { m_holdingQuestions = hold; }
    // While set, a new connection is taken, its CONNECT read and the connection closed without an
    // answer, whatever its version: a proxy before a broker that is away. Sessions relayed
    // already go on.
    void closeNew(bool close) { m_closing = close; }
    // The next count connections of sessions (a CONNECT with a client id) are held as by holdNew:
    // their attempts time out. The service's questions about the version, which carry none, are
    // relayed, so that the held connect is an attempt however the two come in turn.
    void holdNext(int count) { m_holds = count; }
    // The next count MQTT 5 CONNECTs are closed without an answer, as by a 3.1.1-only broker;
    // the others are relayed.
    void closeNextMqtt5(int count) { m_mqtt5Closes = count; }
    // While set, every MQTT 5 CONNECT is closed without an answer, as by a 3.1.1-only broker.
    void closeMqtt5(bool close) { m_closesOnMqtt5 = close; }
    // While set, nothing more is read of what relayed clients send: their sockets fill, as before
    // a broker that has stopped reading, and nothing of it is lost once reading goes on.
    void pauseUpstream(bool pause) { m_upstreamPaused = pause; }
    // While above 0, what relayed clients send is read at that pace, a tenth of it every 0.1 s: a
    // broker, or a bridge before it, that reads slowly.
    void paceUpstream(int bytesPerSecond) { m_upstreamPace = bytesPerSecond; }
    // The receive buffer of the connections taken from now on, in bytes (the kernel doubles it):
    // with upstream paused, a client's writes stop after about that much, and a large message
    // stays partly unwritten at its end.
    void receiveBuffer(int bytes);
    // The bytes that relayed clients sent and the front has not read yet.
    uint64_t unreadUpstream() const;
    // What the client of a session at that protocol level sends in the msec after its CONNECT
    // reaches the broker in one piece at their end, with its close when that came meanwhile: a
    // broker slow to read it, which answers once the client may have moved on. A later session's
    // CONNECT waits until every earlier session has relayed what it held, so that the broker sees
    // what the clients sent in the order they sent it.
    void holdUpstream(int level, int msec)
    {
        m_heldLevel = level;
        m_upstreamHoldMsec = msec;
    }

private:
    struct Session;

    void acceptLoop();
    void serve(std::shared_ptr<Session> session);
    void endSessions(const std::vector<uint8_t>& farewell, bool relayedOnly = false);
    // Whether a connection with a CONNECT of the level is closed at once.
    bool closes(int level);
    // Whether a new connection is held; a question is held only by holdNew.
    bool holds(bool question);
    // The questions open as the front's threads see them, under m_lock; as the kernel sees them,
    // those whose client has not closed its side either.
    int openQuestions(bool asTheKernelSees) const;
    // Relays what holdUpstream held of the session, through the buffer of that size.
    static void relayHeld(Session& session, uint8_t* bytes, size_t size);
    // Waits while upstream reading is paused; false once the session has ended.
    bool awaitUpstream(const Session& session) const;
    // Counts bytes relayed upstream, and a pause before them.
    void upstreamRead(uint64_t bytes);
    // Waits until every session before this one has relayed what holdUpstream held of it.
    void awaitEarlierSessions(const std::shared_ptr<Session>& session);

    unsigned short m_brokerPort;
    std::atomic<bool> m_closesOnMqtt5;
    std::string m_address = "127.0.0.1";
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_holdingQuestions{false};
    std::atomic<bool> m_closing{false};
    std::atomic<int> m_mqtt5Closes{0};
    std::atomic<int> m_holds{0};
    std::atomic<int> m_heldLevel{0};
    std::atomic<int> m_upstreamHoldMsec{0};
    std::atomic<uint64_t> m_upstreamBytes{0};
    std::atomic<bool> m_upstreamPaused{false};
    std::atomic<int> m_upstreamPace{0};
    std::atomic<int> m_upstreamPauses{0};
    // When bytes of a client were last read, as steady clock ticks; 0 since countUpstreamPauses.
    std::atomic<int64_t> m_lastUpstreamRead{0};
    mutable std::mutex m_lock;
    std::vector<int> m_levels;
    int m_mostQuestions = 0;
    int m_questionsAsked = 0;
    int m_accepted = 0;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
    std::vector<std::shared_ptr<Session>> m_sessions;
    // The thread of each connection, with whether it has returned, until a later connection joins
    // it: an ended thread's stack is freed only once it is joined.
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> m_threads;
    std::thread m_acceptor;
};
