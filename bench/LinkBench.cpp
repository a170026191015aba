// Receiving a file chunk over loopback: an R2016 reply with a 64 KB chunk is framed once, a
// writer thread sends it again and again, and each iteration receives, validates and decodes
// one frame. Reports the throughput and the read system calls per frame.

#include "Client.h"
#include "Log.h"
#include "MessageParser.h"
#include "String.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace
{

std::atomic<long> recvCalls{0};

const int ChunkBytes = 64 * 1024 - 1;

// An R2016 payload: the 182-byte header, then the chunk.
Buffer chunkPayload()
{
    Buffer payload;
    payload.pushStr("ACCOUNT001", 10);
    payload.pushHex("0011223344556677", 8);
    payload.pushStr("00001", 5);
    payload.pushStr("1", 1);
    payload.pushStr("00", 2);
    payload.pushStr("OK", 20);
    payload.pushStr("20240131102030", 14);
    payload.pushStr("1", 1);
    payload.pushStr("FA605.20240131.0001.20240201.1A2B", 55);
    payload.pushStr("20240131102030", 14);
    payload.pushStr("20240131102030", 14);
    payload.pushStr("20240201000000", 14);
    payload.pushInt(12, 4);
    payload.pushStr("0000000", 7);
    payload.pushStr("1", 1);
    payload.pushStr("0000000001", 10);
    // The chunk fills what the 16-bit payload length leaves.
    const int chunk = ChunkBytes - static_cast<int>(payload.size()) - 2;
    payload.pushInt(chunk, 2);
    std::vector<unsigned char> data(static_cast<size_t>(chunk));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31);
    payload.pushVec(data, 0);
    return payload;
}

std::vector<unsigned char> chunkFrame()
{
    const Backend::Message reply(Backend::Message::BinaryResponse, "R2016", "1", "0", chunkPayload());
    const Buffer body = reply.serialize();
    Buffer frame;
    frame.pushStr("M", 1);
    frame.pushInt(Backend::Message::BinaryResponse, 2);
    frame.pushInt(static_cast<long>(body.size() + 2), 4);
    frame.pushVec(body.data(), 0);
    frame.pushInt(frame.crc16_arc(0), 2);
    return frame.data();
}

// Accepts one connection and writes the frame until the reader goes away.
class FrameWriter
{
public:
    explicit FrameWriter(std::vector<unsigned char> frame) : m_frame(std::move(frame))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FrameWriter()
    {
        m_thread.join();
        ::close(m_listener);
    }
    unsigned short port() const { return m_port; }

private:
    void run()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        while (fd >= 0)
        {
            size_t sent = 0;
            while (sent < m_frame.size())
            {
                const ssize_t n = ::send(fd, m_frame.data() + sent, m_frame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                {
                    ::close(fd);
                    return;
                }
                sent += static_cast<size_t>(n);
            }
        }
    }

    std::vector<unsigned char> m_frame;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

void ReceiveValidateDecodeChunk(benchmark::State& state)
{
    // Frame lines are off as in production at the default verbosity.
    Log::setLevel(Log::Error);
    const std::vector<unsigned char> frame = chunkFrame();
    FrameWriter writer(frame);
    Backend::Client client("VELTA-MC");
    client.setAddress("127.0.0.1");
    client.setPort(writer.port());
    if (client.connect())
    {
        state.SkipWithError("connect failed");
        return;
    }
    size_t decodedBytes = 0;
    const long callsBefore = recvCalls;
    for (auto _ : state)
    {
        std::shared_ptr<Backend::Message> reply;
        if (client.receive(reply, 2000))
        {
            state.SkipWithError("receive failed");
            break;
        }
        const nlohmann::ordered_json decoded = Backend::MessageParser::parse(reply);
        decodedBytes += decoded["params"]["data"][1]["fileData"].get_ref<const std::string&>().size() / 2;
        benchmark::DoNotOptimize(decoded);
    }
    const double frames = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(frame.size() * state.iterations()));
    state.counters["recv_per_frame"] = static_cast<double>(recvCalls - callsBefore) / frames;
    state.counters["chunk_bytes"] = static_cast<double>(decodedBytes) / frames;
    client.disconnect();
}

BENCHMARK(ReceiveValidateDecodeChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// Counts the receive calls of the whole process (the writer only sends), then does the real one.
extern "C" ssize_t recv(int fd, void* buffer, size_t n, int flags)
{
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    ++recvCalls;
    return real(fd, buffer, n, flags);
}
