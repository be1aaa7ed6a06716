// The inode table (inode.h).
#include "inode.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

namespace kelfuse {

namespace {

// The attach this thread's calls act through; null: the mount's own.
thread_local Attach *current = nullptr;

} // namespace

void
Inodes::init(KelClient *client, KelCFid *root, uint64_t rootpath, size_t maxfids, Attacher attach,
	     std::shared_ptr<void> link)
{
	c = client;
	conn = std::move(link);
	most = std::max<size_t>(maxfids, 2);
	top = std::make_shared<Inode>();
	top->path = rootpath;
	top->dir = true;
	top->lookups = 1;
	own.root = root;
	attacher = std::move(attach);
}

void
Inodes::clear()
{
	std::vector<KelCFid *> out;
	std::shared_ptr<void> last; // goes once its fids are closed
	{
		std::lock_guard<std::mutex> g(lk);
		last = std::move(conn);
		for (auto [in, a] : lru) {
			out.push_back(in->slots[a].fid);
			in->slots.erase(a);
		}
		lru.clear();
		lenders.clear();
		held = 0;
		while (!namers.empty())
			unknow(namers.front(), out);
		known.clear();
		bypath.clear();
		bynames.clear();
		for (auto &[uid, a] : users)
			out.push_back(a->root);
		users.clear();
		userlru.clear();
		if (own.root != nullptr)
			out.push_back(own.root);
		own.root = nullptr;
	}
	release(out);
}

void
Inodes::reset(KelClient *client, KelCFid *root, std::shared_ptr<void> link, std::vector<KelCFid *> &old)
{
	std::lock_guard<std::mutex> g(lk);
	// A slot a call uses stays, empty, until the call puts it back.
	auto give = [&](Inode *in) {
		for (auto it = in->slots.begin(); it != in->slots.end();) {
			Slot &s = it->second;
			unlist(s);
			if (s.fid != nullptr)
				old.push_back(s.fid);
			s.fid = nullptr;
			s.stale = false;
			it = s.busy == 0 ? in->slots.erase(it) : std::next(it);
		}
	};
	while (!lru.empty())
		give(lru.front().first);
	// And those no longer listed whose fid a call still uses (drop).
	for (auto &[in, p] : known)
		give(in);
	for (auto &[path, w] : bypath)
		if (auto in = w.lock(); in != nullptr)
			give(in.get());
	for (auto &[key, a] : users) {
		if (a->root != nullptr)
			old.push_back(a->root);
		a->root = nullptr; // attached again at the user's next call
	}
	// A lent fid is its open file's, reopened on conn when next used; the
	// inode no longer asks through it (one a call uses now stays lent,
	// marked unusable, until its file is released).
	for (auto it = lenders.begin(); it != lenders.end();) {
		Inode *x = *it;
		if (x->lentbusy > 0) {
			x->lentmoved = true;
			++it;
			continue;
		}
		x->lent = nullptr;
		it = lenders.erase(it);
	}
	// Names learned on the old connection may have changed while it was down.
	while (!namers.empty())
		unknow(namers.front(), old);
	if (own.root != nullptr)
		old.push_back(own.root);
	own.root = root;
	c = client;
	conn = std::move(link);
}

uint64_t
Inodes::caller() const
{
	if (current == nullptr || current == &own)
		return ~uint64_t{0};
	return uint64_t{current->uid} << 32 | current->gid;
}

Attach *
Inodes::enter(uint32_t uid, uint32_t gid)
{
	uint64_t key = uint64_t{uid} << 32 | gid;
	if (!attacher) {
		current = &own;
		return &own;
	}
	for (;;) {
		KelClient *on;
		std::shared_ptr<void> was; // keeps on while it is attached on
		{
			std::lock_guard<std::mutex> g(lk);
			if (auto it = users.find(key); it != users.end() && it->second->root != nullptr) {
				Attach *a = it->second.get();
				a->busy++;
				userlru.splice(userlru.begin(), userlru, a->lru);
				current = a;
				return a;
			}
			on = c;
			was = conn;
		}
		KelCFid *root = attacher(on, uid, gid);
		if (root == nullptr)
			return nullptr;
		std::vector<KelCFid *> out;
		Attach *a;
		{
			std::unique_lock<std::mutex> g(lk);
			if (was != conn) {
				// The connection was replaced meanwhile: attached again on the new one.
				g.unlock();
				kel_close(root);
				continue;
			}
			auto &slot = users[key];
			if (slot == nullptr) {
				slot = std::make_unique<Attach>();
				slot->uid = uid;
				slot->gid = gid;
				userlru.push_front(slot.get());
				slot->lru = userlru.begin();
			} else {
				userlru.splice(userlru.begin(), userlru, slot->lru);
			}
			if (slot->root == nullptr)
				slot->root = root;
			else
				out.push_back(root); // another call attached it meanwhile
			a = slot.get();
			a->busy++;
			evict(out);
		}
		release(out);
		current = a;
		return a;
	}
}

void
Inodes::leave(Attach *a, Attach *back)
{
	current = back;
	if (a == &own)
		return;
	std::lock_guard<std::mutex> g(lk);
	a->busy--;
}

Attach *
Inodes::acting()
{
	return current;
}

size_t
Inodes::attaches()
{
	std::lock_guard<std::mutex> g(lk);
	return users.size();
}

// With lk held: past kMaxAttaches, the least recently entered users that no
// call acts as give up their fids and their attach.
void
Inodes::evict(std::vector<KelCFid *> &out)
{
	for (auto it = userlru.end(); users.size() > kMaxAttaches && it != userlru.begin();) {
		Attach *a = *--it;
		if (a->busy > 0)
			continue;
		// No call acts as a, so none of its slots is busy.
		for (auto l = lru.begin(); l != lru.end();) {
			auto [in, who] = *l++;
			if (who == a)
				unhold(in, a, out);
		}
		if (a->root != nullptr)
			out.push_back(a->root);
		it = userlru.erase(it);
		users.erase(uint64_t{a->uid} << 32 | a->gid);
	}
}

std::shared_ptr<Inode>
Inodes::get(uint64_t ino)
{
	if (ino == FUSE_ROOT_ID)
		return top;
	std::lock_guard<std::mutex> g(lk);
	auto it = known.find(reinterpret_cast<Inode *>(static_cast<uintptr_t>(ino)));
	return it == known.end() ? nullptr : it->second;
}

uint64_t
Inodes::number(const Inode *in) const
{
	return in == top.get() ? FUSE_ROOT_ID : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(in));
}

std::shared_ptr<Inode>
Inodes::found(const std::shared_ptr<Inode> &parent, const std::string &n, KelCFid *f, uint64_t path, bool dir)
{
	Attach *a = current != nullptr ? current : &own;
	std::vector<KelCFid *> out;
	std::shared_ptr<Inode> in;
	{
		std::lock_guard<std::mutex> g(lk);
		if (auto it = bypath.find(path); it != bypath.end())
			in = it->second.lock();
		if (in == top) {
			// A server whose ".." or loop leads back to the root: the
			// root is not a child of anything.
			if (f != nullptr)
				out.push_back(f);
			top->lookups++;
		} else if (in == nullptr || in->gone || in->dir != dir) {
			in = std::make_shared<Inode>();
			in->path = path;
			in->dir = dir;
			bypath[path] = in;
		}
		if (in != top) {
			// Known by another name: renamed or linked on the server, or
			// its number reused there for a new file after a removal. f
			// was walked by this one.
			if (in->parent != nullptr && (in->parent != parent || in->name != n))
				moved(in.get(), out);
			name(in, parent, n);
			if (in->lookups++ == 0)
				known[in.get()] = in;
			if (f != nullptr && f->client != c) {
				out.push_back(f); // walked on a connection since replaced
			} else if (f != nullptr) {
				Slot &s = in->slots[a];
				if (s.fid == nullptr) {
					list(in.get(), a, s, f);
					trim(out);
				} else {
					out.push_back(f);
				}
			}
		}
		if (bypath.size() > 2 * known.size() + 1024)
			sweep();
	}
	release(out);
	return in;
}

std::shared_ptr<Inode>
Inodes::child(const std::shared_ptr<Inode> &parent, const std::string &n)
{
	std::lock_guard<std::mutex> g(lk);
	auto it = bynames.find({parent.get(), n});
	if (it == bynames.end())
		return nullptr;
	std::shared_ptr<Inode> in = it->second.lock();
	return in != nullptr && !in->gone ? in : nullptr;
}

void
Inodes::forget(uint64_t ino, uint64_t n)
{
	if (ino == FUSE_ROOT_ID)
		return;
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		auto it = known.find(reinterpret_cast<Inode *>(static_cast<uintptr_t>(ino)));
		if (it == known.end())
			return;
		Inode *in = it->second.get();
		in->lookups -= std::min(n, in->lookups);
		if (in->lookups == 0 && in->opens == 0)
			drop(in, out);
	}
	release(out);
}

KelCFid *
Inodes::hold(const std::shared_ptr<Inode> &in, std::shared_ptr<void> *on)
{
	Attach *who = current != nullptr ? current : &own;
	std::vector<KelCFid *> out;
	std::unique_lock<std::mutex> g(lk);
	if (on != nullptr)
		*on = conn;
	if (who->root == nullptr) {
		// The connection this user attached on was replaced while the
		// call ran: it is tried again once the user has attached anew.
		errno = ENOTCONN;
		return nullptr;
	}
	if (in == top)
		return who->root; // kept while a call acts through who
	for (int tries = 0;; tries++) {
		if (auto it = in->slots.find(who); it != in->slots.end() && it->second.fid != nullptr) {
			it->second.busy++;
			touch(it->second);
			if (on != nullptr)
				*on = conn;
			return it->second.fid;
		}
		// The names from the nearest ancestor whose fid this user holds.
		std::vector<const std::string *> names;
		std::shared_ptr<Inode> a = in;
		KelCFid *from = nullptr;
		for (;;) {
			if (a == top) {
				from = who->root;
				break;
			}
			if (auto it = a->slots.find(who); it != a->slots.end() && it->second.fid != nullptr) {
				from = it->second.fid;
				break;
			}
			if (a->gone || a->parent == nullptr) {
				kel_werrstr("file has been moved or replaced");
				return nullptr;
			}
			names.push_back(&a->name);
			a = a->parent;
		}
		std::string rel;
		for (auto it = names.rbegin(); it != names.rend(); ++it)
			rel += (rel.empty() ? "" : "/") + **it;
		if (a != top)
			a->slots[who].busy++;
		std::shared_ptr<void> walkedon = conn; // keeps from while it is walked from
		g.unlock();
		KelCFid *f = kel_walk(from, rel.c_str());
		int err = f == nullptr ? kel_errno() : 0;
		g.lock();
		if (a != top)
			unbusy(a.get(), who, out);
		if (walkedon != conn) {
			// The connection was replaced meanwhile: walked again on the
			// new one, from this user's root there once they have one.
			g.unlock();
			if (f != nullptr)
				out.push_back(f);
			release(out);
			out.clear();
			walkedon.reset();
			g.lock();
			if (who->root == nullptr) {
				errno = ENOTCONN;
				return nullptr;
			}
			continue;
		}
		if (f == nullptr && (err == EMFILE || err == ENFILE) && tries == 0 && held > 1) {
			// The server has no fid to spare: hold fewer from now on.
			most = std::max<size_t>(held * 3 / 4, 2);
			trim(out);
			g.unlock();
			release(out, true);
			out.clear();
			g.lock();
			continue;
		}
		if (f == nullptr) {
			g.unlock();
			release(out);
			return nullptr;
		}
		Slot &s = in->slots[who];
		if (s.fid == nullptr)
			list(in.get(), who, s, f);
		else
			out.push_back(f); // another call walked it meanwhile
		s.busy++;
		trim(out);
		KelCFid *mine = s.fid;
		if (on != nullptr)
			*on = conn;
		g.unlock();
		release(out);
		return mine;
	}
}

void
Inodes::put(const std::shared_ptr<Inode> &in)
{
	if (in == top)
		return;
	Attach *who = current != nullptr ? current : &own;
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		unbusy(in.get(), who, out);
		trim(out);
	}
	release(out);
}

// With lk held: a call using in's fid of a is done with it. A fid the
// kernel forgot, or that a rename made stale, meanwhile goes now.
void
Inodes::unbusy(Inode *in, Attach *a, std::vector<KelCFid *> &out)
{
	auto it = in->slots.find(a);
	if (it == in->slots.end())
		return;
	Slot &s = it->second;
	if (--s.busy == 0 && s.stale) {
		s.stale = false;
		unhold(in, a, out);
		return;
	}
	// An inode the kernel forgot while this call walked it holds nothing.
	if (s.busy == 0 && in->lookups == 0 && in->opens == 0 && s.fid != nullptr) {
		unlist(s);
		out.push_back(s.fid);
		s.fid = nullptr;
	}
	unslot(in, a);
}

void
Inodes::opened(const std::shared_ptr<Inode> &in)
{
	std::lock_guard<std::mutex> g(lk);
	in->opens++;
}

void
Inodes::closed(const std::shared_ptr<Inode> &in)
{
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		in->opens--;
		if (in->opens == 0 && in->lookups == 0 && in != top)
			drop(in.get(), out);
		trim(out);
	}
	release(out);
}

void
Inodes::renamed(const std::shared_ptr<Inode> &parent, const std::string &n,
		const std::shared_ptr<Inode> &newparent, const std::string &newname)
{
	std::vector<KelCFid *> out;
	std::unique_lock<std::mutex> g(lk);
	parent->edits++;
	newparent->edits++;
	unearly(parent.get(), n, out);
	unearly(newparent.get(), newname, out);
	if (parent->names != nullptr && parent->names->erase(n) > 0)
		names--;
	if (newparent->names != nullptr && newparent->names->emplace(newname, false).second) {
		names++;
		bound(out);
	}
	std::shared_ptr<Inode> in;
	if (auto it = bynames.find({parent.get(), n}); it != bynames.end())
		in = it->second.lock();
	if (auto it = bynames.find({newparent.get(), newname}); it != bynames.end()) {
		if (auto old = it->second.lock(); old != nullptr && old != in) {
			unname(old.get());
			old->gone = true;
		}
	}
	if (in == nullptr) {
		g.unlock();
		release(out);
		return;
	}
	name(in, newparent, newname);
	in->fresh = false; // its change time moved
	moved(in.get(), out);
	g.unlock();
	release(out);
}

// With lk held: in now goes by another name, so the fids of it and of
// those below it, walked by the old one, are given up: servers whose fids
// name paths (kelfs, diod) would answer on the old name, or on nothing.
void
Inodes::moved(Inode *in, std::vector<KelCFid *> &out)
{
	for (Inode *x : lenders)
		for (const Inode *a = x; a != nullptr; a = a->parent.get())
			if (a == in) {
				x->lentmoved = true;
				break;
			}
	for (auto it = lru.begin(); it != lru.end();) {
		auto [x, who] = *it++;
		for (const Inode *a = x; a != nullptr; a = a->parent.get())
			if (a == in) {
				unhold(x, who, out);
				break;
			}
	}
}

// With lk held: in's fid of a goes, now or when the last call using it ends.
void
Inodes::unhold(Inode *in, Attach *a, std::vector<KelCFid *> &out)
{
	auto it = in->slots.find(a);
	if (it == in->slots.end())
		return;
	Slot &s = it->second;
	if (s.busy > 0) {
		s.stale = true;
		return;
	}
	unlist(s);
	if (s.fid != nullptr)
		out.push_back(s.fid);
	s.fid = nullptr;
	unslot(in, a);
}

void
Inodes::removed(const std::shared_ptr<Inode> &parent, const std::string &n)
{
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		parent->edits++;
		unearly(parent.get(), n, out);
		if (parent->names != nullptr && parent->names->erase(n) > 0)
			names--;
		if (auto it = bynames.find({parent.get(), n}); it != bynames.end()) {
			if (auto in = it->second.lock(); in != nullptr) {
				unname(in.get());
				in->gone = true;
			} else {
				bynames.erase(it);
			}
		}
	}
	release(out);
}

uint64_t
Inodes::listing(const std::shared_ptr<Inode> &dir)
{
	std::lock_guard<std::mutex> g(lk);
	return dir->edits;
}

void
Inodes::listed(const std::shared_ptr<Inode> &dir, uint64_t mark, const Stat *entries, int32_t n)
{
	if (n < 0 || static_cast<size_t>(n) > kMaxNames)
		return;
	auto got = std::make_unique<Names>();
	got->reserve(static_cast<size_t>(n));
	std::vector<std::string> order;
	order.reserve(static_cast<size_t>(n));
	for (int32_t i = 0; i < n; i++)
		if (got->emplace(entries[i].name, (entries[i].mode & KEL_DMDIR) != 0).second)
			order.emplace_back(entries[i].name);
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		if (dir->edits != mark || dir->gone)
			return; // a name made or removed meanwhile may be missing, or still there
		unknow(dir.get(), out);
		names += got->size();
		dir->names = std::move(got);
		dir->order = std::move(order);
		dir->namesat = std::chrono::steady_clock::now();
		namers.push_back(dir.get());
		dir->namer = std::prev(namers.end());
		bound(out);
	}
	release(out);
}

void
Inodes::emptied(const std::shared_ptr<Inode> &dir)
{
	if (dir == nullptr || dir == top || !dir->dir)
		return; // a server whose new directory leads back to the root
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		unknow(dir.get(), out);
		dir->names = std::make_unique<Names>();
		dir->namesat = std::chrono::steady_clock::now();
		namers.push_back(dir.get());
		dir->namer = std::prev(namers.end());
	}
	release(out);
}

bool
Inodes::absent(const std::shared_ptr<Inode> &dir, const std::string &n, double ttl)
{
	if (dir == nullptr)
		return false;
	std::vector<KelCFid *> out;
	bool none = false;
	{
		std::lock_guard<std::mutex> g(lk);
		if (dir->names == nullptr)
			return false;
		std::chrono::duration<double> age = std::chrono::steady_clock::now() - dir->namesat;
		if (age.count() >= ttl || dir->gone)
			unknow(dir.get(), out);
		else
			none = dir->names->count(n) == 0;
	}
	release(out);
	return none;
}

void
Inodes::missing(const std::shared_ptr<Inode> &dir, const std::string &n)
{
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		if (dir->names != nullptr && dir->names->erase(n) > 0)
			names--;
		unearly(dir.get(), n, out);
	}
	release(out);
}

void
Inodes::added(const std::shared_ptr<Inode> &dir, const std::string &n)
{
	if (dir == nullptr)
		return;
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		dir->edits++;
		unearly(dir.get(), n, out);
		if (dir->names != nullptr && dir->names->emplace(n, false).second) {
			names++;
			bound(out);
		}
	}
	release(out);
}

void
Inodes::unsure(const std::shared_ptr<Inode> &dir)
{
	if (dir == nullptr)
		return;
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		dir->edits++;
		unknow(dir.get(), out);
	}
	release(out);
}

bool
Inodes::ahead(const std::shared_ptr<Inode> &dir, const std::string &n, double ttl, size_t most,
	      std::vector<std::string> *fetch, uint64_t *mark)
{
	if (dir == nullptr || most == 0)
		return false;
	Attach *who = current != nullptr ? current : &own;
	auto now = std::chrono::steady_clock::now();
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		// A directory looked up is walked into (find), not asked about.
		if (dir->names == nullptr || dir->fetching || dir->gone)
			return false;
		if (auto it = dir->names->find(n); it == dir->names->end() || it->second)
			return false;
		if (std::chrono::duration<double>(now - dir->namesat).count() >= ttl)
			return false;
		lapse(ttl, out);
		if (dir->earlyby != who)
			unearly(dir.get(), out); // another user's
		// The bound holds these too: a round takes at most a quarter of it.
		most = std::min(most, std::max<size_t>(this->most / 4, 1));
		const std::vector<std::string> &order = dir->order;
		size_t at = std::find(order.begin(), order.end(), n) - order.begin();
		fetch->clear();
		fetch->push_back(n);
		for (size_t i = 1; i < order.size() && fetch->size() < most; i++) {
			const std::string &x = order[(at + i) % order.size()];
			if (x == n || dir->early.count(x) > 0 || dir->names->count(x) == 0)
				continue;
			auto it = bynames.find({dir.get(), x});
			if (it != bynames.end())
				if (auto in = it->second.lock();
				    in != nullptr && !in->gone && in->lookups > 0)
					continue; // the kernel has it
			fetch->push_back(x);
		}
		dir->fetching = true;
		*mark = dir->edits;
	}
	release(out);
	return true;
}

void
Inodes::fetched(const std::shared_ptr<Inode> &dir, const std::vector<std::string> &got,
		const std::vector<KelCFid *> &fids, const std::vector<struct stat> &sts, uint64_t mark)
{
	Attach *who = current != nullptr ? current : &own;
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		dir->fetching = false;
		bool keep = dir->edits == mark && dir->names != nullptr && !dir->gone;
		if (keep && dir->earlyby != who)
			unearly(dir.get(), out);
		if (keep && dir->early.empty()) {
			dir->earlyat = std::chrono::steady_clock::now();
			dir->earlyby = who;
		}
		for (size_t i = 0; i < got.size(); i++) {
			if (fids[i] == nullptr)
				continue;
			if (!keep || fids[i]->client != c) {
				out.push_back(
					fids[i]); // changed meanwhile, or on a connection since replaced
				continue;
			}
			auto [it, fresh] = dir->early.try_emplace(got[i], Early{fids[i], sts[i]});
			if (fresh) {
				aheadfids++;
				fetchers.insert(dir.get());
			} else {
				out.push_back(fids[i]);
			}
		}
		trim(out);
	}
	release(out);
}

bool
Inodes::early(const std::shared_ptr<Inode> &dir, const std::string &n, double ttl, KelCFid **f,
	      struct stat *st)
{
	if (dir == nullptr)
		return false;
	Attach *who = current != nullptr ? current : &own;
	std::vector<KelCFid *> out;
	bool took = false;
	{
		std::lock_guard<std::mutex> g(lk);
		lapse(ttl, out);
		auto it = dir->early.find(n);
		if (it != dir->early.end() && dir->earlyby == who) {
			Early e = it->second;
			dir->early.erase(it);
			aheadfids--;
			if (dir->early.empty())
				fetchers.erase(dir.get());
			std::shared_ptr<Inode> in;
			if (auto p = bypath.find(e.st.st_ino); p != bypath.end())
				in = p->second.lock();
			if (in != nullptr && !in->gone && (in->lookups > 0 || in->opens > 0)) {
				out.push_back(e.fid);
			} else {
				*f = e.fid;
				*st = e.st;
				took = true;
			}
		}
	}
	release(out);
	return took;
}

size_t
Inodes::earlyfids()
{
	std::lock_guard<std::mutex> g(lk);
	return aheadfids;
}

// With lk held: dir's names are no longer known, nor what was fetched of
// them; the fids fetched go to out.
void
Inodes::unknow(Inode *dir, std::vector<KelCFid *> &out)
{
	unearly(dir, out);
	if (dir->names == nullptr)
		return;
	names -= dir->names->size();
	dir->names.reset();
	dir->order.clear();
	dir->order.shrink_to_fit();
	namers.erase(dir->namer);
}

// With lk held: what was fetched in dir goes, its fids to out.
void
Inodes::unearly(Inode *dir, std::vector<KelCFid *> &out)
{
	for (auto &[n, e] : dir->early)
		out.push_back(e.fid);
	aheadfids -= dir->early.size();
	dir->early.clear();
	fetchers.erase(dir);
}

// With lk held: what was fetched ttl seconds ago or more and no lookup
// took goes.
void
Inodes::lapse(double ttl, std::vector<KelCFid *> &out)
{
	auto now = std::chrono::steady_clock::now();
	for (auto it = fetchers.begin(); it != fetchers.end();) {
		Inode *d = *it++; // unearly erases it
		if (std::chrono::duration<double>(now - d->earlyat).count() >= ttl)
			unearly(d, out);
	}
}

// With lk held: what was fetched of name in dir goes.
void
Inodes::unearly(Inode *dir, const std::string &n, std::vector<KelCFid *> &out)
{
	auto it = dir->early.find(n);
	if (it == dir->early.end())
		return;
	out.push_back(it->second.fid);
	aheadfids--;
	dir->early.erase(it);
	if (dir->early.empty())
		fetchers.erase(dir);
}

// With lk held: past kMaxNames, the directories whose names were learned
// first forget them.
void
Inodes::bound(std::vector<KelCFid *> &out)
{
	while (names > kMaxNames && !namers.empty())
		unknow(namers.front(), out);
}

std::string
Inodes::pathof(const std::shared_ptr<Inode> &in)
{
	std::lock_guard<std::mutex> g(lk);
	std::string p;
	for (std::shared_ptr<Inode> a = in; a != top; a = a->parent) {
		if (a == nullptr || a->gone || a->parent == nullptr)
			return "";
		p = "/" + a->name + p;
	}
	return p.empty() ? "/" : p;
}

void
Inodes::keep(const std::shared_ptr<Inode> &in, const struct stat &st, bool fresh)
{
	std::lock_guard<std::mutex> g(lk);
	in->attr = st;
	in->hasattr = true;
	in->fresh = fresh;
	if (fresh)
		in->attrat = std::chrono::steady_clock::now();
}

void
Inodes::touched(const std::shared_ptr<Inode> &dir)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	std::lock_guard<std::mutex> g(lk);
	dir->attr.st_mtim = dir->attr.st_ctim = now;
}

void
Inodes::unfresh(const std::shared_ptr<Inode> &in)
{
	std::lock_guard<std::mutex> g(lk);
	in->fresh = false;
}

bool
Inodes::freshattr(const std::shared_ptr<Inode> &in, double ttl, struct stat *st, double *left)
{
	std::lock_guard<std::mutex> g(lk);
	if (!in->hasattr || !in->fresh)
		return false;
	std::chrono::duration<double> age = std::chrono::steady_clock::now() - in->attrat;
	if (age.count() >= ttl)
		return false;
	*st = in->attr;
	*left = ttl - age.count();
	return true;
}

void
Inodes::lend(const std::shared_ptr<Inode> &in, KelCFid *f)
{
	std::lock_guard<std::mutex> g(lk);
	if (in->lent == nullptr && f->client == c) { // not opened on a connection since replaced
		in->lent = f;
		in->lentby = current != nullptr ? current : &own;
		in->lentclosed = in->lentmoved = false;
		lenders.insert(in.get());
	}
}

bool
Inodes::unlend(const std::shared_ptr<Inode> &in, KelCFid *f)
{
	std::lock_guard<std::mutex> g(lk);
	if (in->lent != f)
		return true;
	if (in->lentbusy > 0) {
		in->lentclosed = true;
		return false;
	}
	in->lent = nullptr;
	lenders.erase(in.get());
	return true;
}

KelCFid *
Inodes::holdattr(const std::shared_ptr<Inode> &in, std::shared_ptr<void> *on)
{
	{
		std::lock_guard<std::mutex> g(lk);
		if (on != nullptr)
			*on = conn;
		Attach *who = current != nullptr ? current : &own;
		auto it = in->slots.find(who);
		bool mine = it != in->slots.end() && it->second.fid != nullptr;
		if (!mine && in->lent != nullptr && in->lentby == who && !in->lentclosed && !in->lentmoved) {
			in->lentbusy++;
			return in->lent;
		}
	}
	return hold(in, on);
}

void
Inodes::putattr(const std::shared_ptr<Inode> &in, KelCFid *f)
{
	bool lent;
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		lent = f == in->lent && in->lentbusy > 0;
		if (lent && --in->lentbusy == 0 && in->lentclosed) {
			out.push_back(f);
			in->lent = nullptr;
			in->lentclosed = false;
			lenders.erase(in.get());
		}
	}
	if (!lent)
		put(in);
	release(out);
}

bool
Inodes::lastattr(const std::shared_ptr<Inode> &in, struct stat *st)
{
	std::lock_guard<std::mutex> g(lk);
	*st = in->attr;
	return in->hasattr;
}

bool
Inodes::refused()
{
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		most = std::max<size_t>(held * 3 / 4, 2);
		trim(out);
	}
	release(out, true);
	return !out.empty();
}

size_t
Inodes::fids()
{
	std::lock_guard<std::mutex> g(lk);
	return held;
}

// With lk held: in is no longer known by its name.
void
Inodes::unname(Inode *in)
{
	if (in->parent != nullptr) {
		auto it = bynames.find({in->parent.get(), in->name});
		if (it != bynames.end() && it->second.lock().get() == in)
			bynames.erase(it);
	}
	in->parent = nullptr;
}

// With lk held: in is n in parent.
void
Inodes::name(const std::shared_ptr<Inode> &in, const std::shared_ptr<Inode> &parent, const std::string &n)
{
	if (in->parent == parent && in->name == n && !in->gone)
		return;
	unname(in.get());
	in->parent = parent;
	in->name = n;
	in->gone = false;
	auto &slot = bynames[{parent.get(), n}];
	if (auto old = slot.lock(); old != nullptr && old != in) {
		old->parent = nullptr; // that name is in's now
		old->gone = true;
	}
	slot = in;
}

// With lk held: s was used.
void
Inodes::touch(Slot &s)
{
	if (s.listed && s.lru != lru.begin())
		lru.splice(lru.begin(), lru, s.lru);
}

// With lk held: s, in's slot of a, holds f, the most recently used.
void
Inodes::list(Inode *in, Attach *a, Slot &s, KelCFid *f)
{
	s.fid = f;
	s.listed = true;
	lru.emplace_front(in, a);
	s.lru = lru.begin();
	held++;
}

// With lk held: s leaves the lru; its fid is the caller's.
void
Inodes::unlist(Slot &s)
{
	if (!s.listed)
		return;
	lru.erase(s.lru);
	s.listed = false;
	held--;
}

// With lk held: in's slot of a goes once it holds nothing and no call uses
// it.
void
Inodes::unslot(Inode *in, Attach *a)
{
	auto it = in->slots.find(a);
	if (it != in->slots.end() && it->second.fid == nullptr && it->second.busy == 0)
		in->slots.erase(it);
}

// With lk held: the kernel has forgotten in and no file of it is open. Its
// fids go (one a call uses, when the call ends); the inode itself lives on
// while a child names it as parent.
void
Inodes::drop(Inode *in, std::vector<KelCFid *> &out)
{
	for (auto it = in->slots.begin(); it != in->slots.end();) {
		Slot &s = it->second;
		unlist(s);
		if (s.fid != nullptr && s.busy == 0) {
			out.push_back(s.fid);
			s.fid = nullptr;
		}
		it = s.fid == nullptr && s.busy == 0 ? in->slots.erase(it) : std::next(it);
	}
	unknow(in, out);
	known.erase(in); // may free in
}

// With lk held: entries of inodes that are no more.
void
Inodes::sweep()
{
	for (auto it = bypath.begin(); it != bypath.end();)
		it = it->second.expired() ? bypath.erase(it) : std::next(it);
	for (auto it = bynames.begin(); it != bynames.end();)
		it = it->second.expired() ? bynames.erase(it) : std::next(it);
}

// With lk held: past the bound, the fids of the least recently used
// slots that no call uses and no open file keeps.
void
Inodes::trim(std::vector<KelCFid *> &out)
{
	for (auto it = lru.end(); held + aheadfids > most && it != lru.begin();) {
		--it;
		auto [in, a] = *it;
		Slot &s = in->slots[a];
		if (s.busy > 0 || in->opens > 0)
			continue;
		out.push_back(s.fid);
		s.fid = nullptr;
		s.listed = false;
		it = lru.erase(it);
		held--;
		in->slots.erase(a);
	}
}

void
Inodes::release(std::vector<KelCFid *> &out, bool waited)
{
	for (KelCFid *f : out) {
		if (f == nullptr)
			continue;
		if (waited)
			kel_close(f);
		else
			kel_clunk(f);
	}
}

} // namespace kelfuse
