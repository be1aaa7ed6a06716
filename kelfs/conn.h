// conn.h: one client connection. Its reader thread takes messages off the
// socket and hands requests to the worker pool; its writer thread sends
// the replies in the order the workers finish them. At most
// kMaxOutstanding requests are in flight: past that the reader stops
// reading until replies have gone out.
#ifndef KELFS_CONN_H
#define KELFS_CONN_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs.h"
#include "kel.h"
#include "pool.h"
#include "session.h"

namespace kelfs {

constexpr unsigned kMaxOutstanding = 64; // requests in flight per connection
constexpr uint32_t kMinMsize = 256;      // below this no useful reply fits
constexpr uint32_t kMaxMsize = 64 * 1024;

struct Config {
	bool writable = false;
	bool verbose = false;
	uint32_t msize = KEL_MSIZE; // the largest we accept
	std::string address = "tcp!localhost!6663";
	std::string root;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
	Conn(const Config &cfg, const Tree &tree, Pool &pool, int fd, std::string peer, unsigned id);
	Conn(const Conn &) = delete;
	Conn &operator=(const Conn &) = delete;
	~Conn();

	// Serves the connection until the peer closes it, sends something
	// malformed, or stop is called; then waits for the requests in
	// flight, clunks every fid and closes the socket.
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
	struct Out {
		std::vector<uint8_t> bytes;
		uint16_t tag;
		bool tracked; // answers a request registered in pending
	};

	void end(int how);
	void finish(const std::string &why);
	bool accept(const Fcall &t);
	void version(const Fcall &t);
	void flush(const Fcall &t);
	void reply(Reply &r, bool tracked);
	void replyerror(uint16_t tag, const std::string &why);
	void enqueue(Out o);
	void writer();
	void sent(const std::vector<uint16_t> &flushes);

	const Config &cfg;
	const Tree &tree;
	Pool &pool;
	int fd;
	const std::string peer;
	const unsigned id;
	Session session;
	std::atomic<uint32_t> msize;
	bool versioned = false; // reader thread only
	unsigned long nreq = 0; // reader thread only
	std::atomic<bool> done{false};

	std::mutex lk; // guards what follows
	std::condition_variable changed;
	unsigned inflight = 0;                                       // requests received, reply not yet gone
	std::unordered_map<uint16_t, std::vector<uint16_t>> pending; // tag -> Tflush tags waiting on it
	std::deque<Out> out;
	bool closing = false; // writer: stop once out is empty
	bool broken = false;  // a send failed: replies are dropped
	bool closed = false;  // fd has been closed
};

} // namespace kelfs

#endif
