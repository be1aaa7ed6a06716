// kelstress: the concurrent read test.
//
// Mounts the server at a fixed address, and five opener threads each open
// the same file over the one connection; each opener starts five reader
// threads that read the file through its one shared handle. The readers of
// one opener share the handle's offset, so together they read the file
// once; the five openers read it five times in all.
//
// chatty, a mask fixed when the program is built (KELSTRESS_CHATTY):
// 	1	file contents on standard output, lines tagged ":: j k: "
// 	2	thread hand-offs and the group wake-up
// 	4	entry and exit of each reader, on standard error
// 	8	one line per chunk read, on standard error
//
// There are no options.
#include "kel.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#ifndef KELSTRESS_CHATTY
#define KELSTRESS_CHATTY 8
#endif

namespace {

constexpr const char *kAddress = "tcp!localhost!6663";
constexpr int kOpeners = 5;
constexpr int kReaders = 5;

// Every object below is allocated once and never destroyed: sysfatal may
// call exit while other threads still wait on a lock or a condition, and
// a destructor run by exit must not meet them.

// An unbuffered channel: a send returns only once a receiver has taken
// the element. Any number of senders and receivers.
class Channel {
public:
	void
	send(uint32_t v)
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [this] { return !full; });
		full = true;
		val = v;
		uint64_t mine = ++sent;
		cv.notify_all();
		cv.wait(l, [this, mine] { return taken >= mine; });
	}

	uint32_t
	recv()
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [this] { return full; });
		uint32_t v = val;
		full = false;
		taken++;
		cv.notify_all();
		return v;
	}

private:
	std::mutex m;
	std::condition_variable cv;
	bool full = false;
	uint32_t val = 0;
	uint64_t sent = 0;
	uint64_t taken = 0;
};

// A rendezvous bound to a queue lock. rsleep and rwakeupall are called
// with the lock held; rsleep gives it up while asleep and holds it again
// on return. A sleeper wakes only for a wake-up that came after it fell
// asleep (the generation count), never spuriously and never too late:
// the waker must hold the lock, which the sleeper keeps until it sleeps.
struct Rendez {
	std::mutex *l = nullptr;
	std::condition_variable cv;
	uint64_t gen = 0;
};

void
qlock(std::mutex *l)
{
	l->lock();
}

void
qunlock(std::mutex *l)
{
	l->unlock();
}

void
rsleep(Rendez *r)
{
	std::unique_lock<std::mutex> held(*r->l, std::adopt_lock);
	uint64_t g = r->gen;
	r->cv.wait(held, [r, g] { return r->gen != g; });
	held.release();
}

void
rwakeupall(Rendez *r)
{
	r->gen++;
	r->cv.notify_all();
}

// The opener group, owned by the main thread.
struct Arg2 {
	Rendez r;
	KelClient *c = nullptr;
	Channel ch;
	int j = 0;
};

// One reader group per opener.
struct Arg {
	Rendez r;
	KelCFid *f = nullptr;
	Channel ch;
	int j = 0;
	int k = 0;
};

const char *path;
int32_t chatty = KELSTRESS_CHATTY;
Channel *chan;
std::atomic<int> nproc{0};
// Set by a reader whose read failed: the run then ends with status 1.
std::atomic<bool> readfailed{false};

// Every thread started, joined at the end.
std::mutex *threadslock;
std::vector<std::thread> *threads;
// The reader groups, kept reachable for the leak checker.
Arg *groups[kOpeners];

// Writes the formatted text to fd in one write, as a line is meant to go.
void
vfdprint(int fd, const char *fmt, va_list ap)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof buf, fmt, ap);
	if (n < 0)
		return;
	if (n >= (int)sizeof buf)
		n = sizeof buf - 1;
	const char *p = buf;
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= w;
	}
}

void fdprint(int fd, const char *fmt, ...) KEL_PRINTF(2, 3);
void
fdprint(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfdprint(fd, fmt, ap);
	va_end(ap);
}

void sysfatal(const char *fmt, ...) KEL_PRINTF(1, 2) KEL_NORETURN;
// Prints "kelstress: " and the message (which carries its own newline) on
// standard error and exits 1. When several threads fail at once, the first
// one reports and ends the process; the others wait for the end.
void
sysfatal(const char *fmt, ...)
{
	static std::atomic_flag dying = ATOMIC_FLAG_INIT;
	if (dying.test_and_set())
		for (;;)
			pause();

	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	fdprint(2, "kelstress: %s", msg);
	exit(1);
}

// The string quoted as rc would need it.
std::string
quote(const char *s)
{
	bool plain = *s != '\0';
	for (const char *p = s; *p && plain; p++)
		if (*p == ' ' || *p == '\t' || *p == '\'' || (unsigned char)*p < 0x20 || *p == 0x7f)
			plain = false;
	if (plain)
		return s;
	std::string q = "'";
	for (const char *p = s; *p; p++) {
		if (*p == '\'')
			q += '\'';
		q += *p;
	}
	return q + "'";
}

void
spawn(void (*f)(void *), void *v)
{
	nproc++;
	std::lock_guard<std::mutex> l(*threadslock);
	threads->emplace_back(f, v);
}

// Copies p..end to b, tagging the start of every line.
void
_print(FILE *b, const char *p, const char *end, int j, int k)
{
	for (; p < end; p++) {
		putc(*p, b);
		if (*p == '\n') {
			fflush(b);
			fprintf(b, ":: %d %d: ", j, k);
		}
	}
}

void
readfile(KelCFid *f, int j, int k)
{
	if (chatty & 4)
		fdprint(2, "readfile(%p, %d, %d) iounit: %d\n", (void *)f, j, k, (int)f->iounit);

	FILE *b = nullptr;
	int fd = dup(1);
	if (fd >= 0)
		b = fdopen(fd, "w");
	if (b == nullptr)
		sysfatal("can't open standard output: %s\n", strerror(errno));
	// Fully buffered: _print flushes after each line, so a line goes out whole.
	setvbuf(b, nullptr, _IOFBF, 8192);
	if (chatty & 1)
		fprintf(b, ":: %d %d: ", j, k);

	char *buf = (char *)kel_emalloc(f->iounit);
	int32_t n;
	while ((n = kel_read(f, buf, f->iounit)) > 0) {
		if (chatty & 8)
			fdprint(2, "+readfile(%p, %d, %d) n=%d\n", (void *)f, j, k, n);
		if (chatty & 1)
			_print(b, buf, buf + n, j, k);
		std::this_thread::yield();
	}
	if (n < 0 && !readfailed.exchange(true))
		fdprint(2, "kelstress: can't read %s: %s\n", quote(path).c_str(), kel_errbuf());
	free(buf);

	if (chatty & 4)
		fdprint(2, "-readfile(%p, %d, %d) iounit: %d\n", (void *)f, j, k, (int)f->iounit);
	if (chatty & 1)
		putc('\n', b);
	fclose(b);
}

void
_read(void *p)
{
	Arg *arg = (Arg *)p;
	int k = arg->k;

	if (chatty & 2)
		fdprint(1, "Start _read: %d\n", arg->j);
	qlock(arg->r.l);
	arg->ch.send(0);
	rsleep(&arg->r);
	if (chatty & 2)
		fdprint(1, "Wake _read: %d\n", arg->j);
	qunlock(arg->r.l);

	readfile(arg->f, arg->j, k);
	chan->send(0);
}

void
_open(void *p)
{
	Arg2 *arg2 = (Arg2 *)p;
	Arg *arg = new Arg;
	arg->j = arg2->j;
	arg->r.l = new std::mutex;
	groups[arg->j] = arg;

	if (chatty & 2)
		fdprint(1, "Start _open: %d\n", arg->j);
	// Held from before the hand-off until asleep: the group wake-up is a barrier.
	qlock(arg2->r.l);
	arg2->ch.send(0);
	rsleep(&arg2->r);
	if (chatty & 2)
		fdprint(1, "Wake _open: %d\n", arg->j);
	qunlock(arg2->r.l);

	arg->f = kel_open(arg2->c, path, KEL_OREAD);
	if (arg->f == nullptr)
		sysfatal("can't open %s: %s\n", quote(path).c_str(), kel_errbuf());
	std::this_thread::yield();

	for (arg->k = 0; arg->k < kReaders; arg->k++) {
		spawn(_read, arg);
		arg->ch.recv();
	}
	qlock(arg->r.l);
	rwakeupall(&arg->r);
	qunlock(arg->r.l);

	chan->send(0);
}

} // namespace

constexpr const char *kUsage = "usage: kelstress\n"
			       "25 threads, five to a handle, read /n/local/var/log/messages from the\n"
			       "server at tcp!localhost!6663 over one connection; takes no arguments\n";

int
main(int argc, char **argv)
{
	// Only asking for help is answered without dialing.
	if (argc > 1) {
		bool help = argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
		fputs(kUsage, help ? stdout : stderr);
		return help ? 0 : 2;
	}
	static Arg2 *arg2;

	path = "/n/local/var/log/messages";
	arg2 = new Arg2;
	chan = new Channel;
	threadslock = new std::mutex;
	threads = new std::vector<std::thread>;

	if (kel_pthread_init() != 0)
		sysfatal("can't init pthread: %s\n", kel_errbuf());
	arg2->c = kel_mount(kAddress);
	if (arg2->c == nullptr)
		sysfatal("can't mount: %s\n", kel_errbuf());
	arg2->r.l = new std::mutex;

	for (arg2->j = 0; arg2->j < kOpeners; arg2->j++) {
		spawn(_open, arg2);
		arg2->ch.recv();
	}

	qlock(arg2->r.l);
	if (chatty & 2)
		fdprint(2, "qlock()\n");
	rwakeupall(&arg2->r);
	if (chatty & 2)
		fdprint(2, "wokeup\n");
	qunlock(arg2->r.l);
	if (chatty & 2)
		fdprint(2, "unlocked\n");

	// Openers count their readers before they report, so zero means all done.
	while (nproc.load() != 0) {
		nproc--;
		chan->recv();
	}

	std::lock_guard<std::mutex> l(*threadslock);
	for (std::thread &t : *threads)
		t.join();
	return readfailed ? 1 : 0;
}
