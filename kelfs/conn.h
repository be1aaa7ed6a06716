// conn.h: one client connection, served by one thread of its own. That
// thread reads requests, answers the quick ones itself and hands the rest
// to the worker pool; whoever makes a reply queues it and sends what the
// socket takes at once, so no thread ever waits on a slow reader. Replies
// leave as they are made, possibly out of order, as 9P allows.
//
// What a connection holds is bounded by its work in flight: at most
// kMaxOutstanding requests at the workers or replies waiting to be sent,
// and about kMaxQueued bytes of such replies and of the data that reads
// and writes at the workers hold; past either the thread stops reading
// until the workers or the peer catch up.
//
// Large messages are held once, in a block charged to the server's budget
// (budget.h): a Twrite's data goes to the file from the block it was
// received in, and a large Rread is read into the block it is sent from.
// A connection that cannot have the block its next message needs stops
// reading until the budget has room.
#ifndef KELFS_CONN_H
#define KELFS_CONN_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "budget.h"
#include "fs.h"
#include "kel.h"
#include "pool.h"
#include "session.h"

namespace kelfs {

constexpr unsigned kMaxOutstanding = 64; // requests in flight per connection
constexpr size_t kMaxQueued = 4 << 20;   // reply bytes waiting for the peer to read
constexpr uint32_t kMinMsize = 256;      // below this no useful reply fits
constexpr uint32_t kMaxMsize = 16 << 20; // the largest -m
constexpr int kHalfSent = 60;            // seconds a begun message may take without -t
constexpr int kSendTimeout = 30;         // seconds a reply may wait for a peer that does not read

struct Config {
	bool writable = false;
	bool verbose = false;
	bool asusers = false;       // serve each attach as the user it names (as root, without -U)
	uint32_t msize = KEL_MSIZE; // the largest we accept
	unsigned maxconns = 256;
	std::chrono::milliseconds timeout{0}; // -t; 0: idle connections stay open
	size_t budget = size_t{512} << 20;    // -M: bytes of large messages and fids, server-wide
	size_t maxfids = kMaxFids;            // -F: fids a connection may hold
	std::string address = "tcp!localhost!6663";
	std::string root;
};

struct Request;

// A reply's bytes as they are sent: a buffer of their own, or a block.
struct Wire {
	Bytes bytes;
	Block block;
	size_t len = 0;

	uint8_t *
	data()
	{
		return block ? block.data() : bytes.data();
	}
	size_t
	size() const
	{
		return len;
	}
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
	// peeruid: who the peer is, when that can be known (see Session).
	Conn(const Config &cfg, const Tree &tree, Pool &pool, Budget &budget, int fd, std::string peer,
	     std::optional<uid_t> peeruid, unsigned id);
	Conn(const Conn &) = delete;
	Conn &operator=(const Conn &) = delete;
	~Conn();

	// Serves the connection until the peer closes it, sends something
	// malformed, times out, or stop is called; then waits for the requests
	// in flight, clunks every fid and closes the socket.
	void run();
	// Ends the connection from another thread; run returns soon after.
	void stop();
	// The same, without waiting for replies that cannot be sent.
	void abort();
	bool
	finished() const
	{
		return done.load();
	}

private:
	using Clock = std::chrono::steady_clock;

	void end(int how);
	void finish(const std::string &why);
	std::string serve();
	bool receive(std::string &why);
	bool admit(const uint8_t *msg, uint32_t size, Block &reply);
	bool takebig();
	bool request(const uint8_t *msg, uint32_t size, Block reply, Block whole, std::string &why);
	void dispatch(std::shared_ptr<Request> req);
	void version(const Fcall &t, bool clean);
	void flush(const Fcall &t);
	void replyerror(uint16_t tag, const std::string &why, int err);
	void deliver(Reply &r, bool tracked, bool fromworker, size_t weight = 0);
	void sendqueued();
	bool roomy();
	bool roomy_locked() const;

	const Config &cfg;
	const Tree &tree;
	Pool &pool;
	Budget &budget;
	const int fd;
	const int wakefd; // a worker's word to the connection's thread
	const std::string peer;
	const unsigned id;
	Session session;
	std::atomic<uint32_t> msize;
	std::atomic<bool> dotl{false}; // 9P2000.L agreed; changed only while nothing is in flight
	std::atomic<bool> done{false};

	// The connection's thread only.
	bool versioned = false;
	unsigned long nreq = 0;
	Bytes in; // bytes received, not yet served
	size_t have = 0;
	Block big;            // a message too large for in, as it comes in
	size_t bigsize = 0;   // its size
	size_t bighave = 0;   // and the bytes of it received
	bool starved = false; // waiting for the budget to have room

	std::mutex lk; // guards what follows
	std::condition_variable idle;
	unsigned working = 0;                                        // requests at the workers
	std::unordered_map<uint16_t, std::vector<uint16_t>> pending; // tag -> Tflush tags waiting on it
	std::deque<Wire> out;                                        // replies not yet sent
	size_t sentfront = 0;                                        // bytes of out.front() already sent
	size_t queued = 0;                                           // bytes in out
	size_t reserved = 0;                                         // data the workers' requests hold
	Clock::time_point lastsend;                                  // out last got smaller, or was empty
	bool watching = false;           // the thread waits for word from a worker
	std::atomic<bool> broken{false}; // the connection failed: work and replies are dropped
	bool closed = false;             // fd has been closed
};

} // namespace kelfs

#endif
