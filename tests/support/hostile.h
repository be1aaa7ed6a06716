// hostile.h: a scripted 9P server that listens on a unix socket, so that
// the library and a kelfuse mount alike can be pointed at it, and that
// departs from the protocol, per setting, as servers in use do.
//
// It speaks 9P2000 and 9P2000.L (the client's Tversion chooses): version,
// attach, walk, stat and getattr, open and lopen, read, directory reads
// (Tread of a directory, Treaddir), statfs, clunk and flush; anything else
// is refused (Rerror "not supported", Rlerror EOPNOTSUPP). Its tree:
//
//	/	a directory (qid path 1)
//	/file	a regular file of settings.file_size bytes, byte o being
//		HostileServer::byte_at(o) (path 2)
//	/dir	an empty directory (path 3)
//
// and, with odd_names, two more names in the root's listing: one of 300
// bytes (a file, which a walk also finds; path 4) and "nul\0name" with a
// NUL byte in it (path 5). A walk to any other name fails: Rerror "file
// does not exist", or Rlerror with settings.ecode.
//
// Replies are built from literal wire layouts (peer.h), never with the
// library's codec. One thread accepts, one serves each connection, a
// request at a time, in order. Every wait has a deadline or polls a stop
// flag: ~HostileServer ends them all and removes the socket.
//
//	kelpeer::Hostile h;
//	h.read_most = 1000;
//	kelpeer::HostileServer s(h);
//	ASSERT_TRUE(s.start()) << s.error();
//	KelClient *c = kel_mount(s.address().c_str());
#ifndef KEL_TEST_HOSTILE_H
#define KEL_TEST_HOSTILE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpeer {

// How the server departs from the protocol; the defaults depart in nothing.
struct Hostile {
	uint64_t file_size = 3u << 20;
	// Most data bytes a Tread of /file is answered with; 0: as many as asked.
	uint32_t read_most = 0;
	// The root's listing: as it is; one that never ends (every reply full
	// of new entries "eNNNNNNNN"); or, on 9P2000.L, one whose entries'
	// offsets cycle 5, 3, 5, ... (on 9P2000, whose offsets the client
	// counts, cycling is endless).
	enum class Listing {
		plain,
		endless,
		cycling
	} listing = Listing::plain;
	// Lists the 300-byte name and the name with a NUL byte.
	bool odd_names = false;
	// The errno of a failed walk on 9P2000.L (ENOENT), such as 100000 or 0.
	uint32_t ecode = 2;
	// Once a Twalk of at least one name has been answered, answers nothing
	// more on that connection (requests are still read and dropped).
	bool stall_after_walk = false;
	// Sends 9P2000.L's errors as type 107 (Rerror) with an Rlerror's body,
	// a 4-byte errno (size 11), as nfs-ganesha does.
	bool lerror_as_rerror = false;
	// Refuses a Tversion of "9P2000" with an Rlerror (EREMOTEIO), as diod
	// does; "9P2000.L" is still agreed.
	bool refuse_9p2000 = false;
};

class HostileServer {
public:
	explicit HostileServer(Hostile settings = {});
	~HostileServer();
	HostileServer(const HostileServer &) = delete;
	HostileServer &operator=(const HostileServer &) = delete;

	// Makes a temporary directory, listens on a unix socket in it and
	// starts accepting. false, with error() saying why, when it cannot.
	bool start();
	const std::string &
	error() const
	{
		return why_;
	}
	// "unix!/tmp/.../9p", for kel_mount, kel and kelfuse.
	const std::string &
	address() const
	{
		return addr_;
	}

	// The byte at offset o of /file.
	static uint8_t byte_at(uint64_t o);
	// The 300-byte name and the name with a NUL byte that odd_names lists.
	static std::string long_name();
	static std::string nul_name();

	// How many requests of a type the server has read, on every connection.
	uint64_t requests(uint8_t type) const;
	// The fids the clients left unclunked on connections that have ended.
	uint64_t unclunked() const;
	// Waits (at most 5 s) until no connection is being served.
	bool idle() const;

private:
	void accept_loop();
	void serve(int fd);

	Hostile set_;
	std::string dir_, path_, addr_, why_;
	int lfd_ = -1;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> counts_[256] = {};
	std::atomic<uint64_t> unclunked_{0};
	std::atomic<int> serving_{0};
	std::mutex lk_; // guards conns_
	std::vector<std::thread> conns_;
	std::thread acceptor_;
};

} // namespace kelpeer

#endif
