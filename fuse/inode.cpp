// The inode table (inode.h).
#include "inode.h"

#include <algorithm>
#include <cerrno>

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

namespace kelfuse {

void
Inodes::init(KelClient *client, KelCFid *root, uint64_t rootpath, size_t maxfids)
{
	c = client;
	most = std::max<size_t>(maxfids, 2);
	top = std::make_shared<Inode>();
	top->path = rootpath;
	top->dir = true;
	top->fid = root;
	top->lookups = 1;
}

void
Inodes::clear()
{
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		for (Inode *in : lru) {
			out.push_back(in->fid);
			in->fid = nullptr;
			in->listed = false;
		}
		lru.clear();
		held = 0;
		known.clear();
		bypath.clear();
		bynames.clear();
		if (top != nullptr && top->fid != nullptr)
			out.push_back(top->fid);
		if (top != nullptr)
			top->fid = nullptr;
	}
	release(out);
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
			name(in, parent, n);
			if (in->lookups++ == 0)
				known[in.get()] = in;
			if (f != nullptr && in->fid == nullptr) {
				in->fid = f;
				in->listed = true;
				lru.push_front(in.get());
				in->lru = lru.begin();
				held++;
				trim(out);
			} else if (f != nullptr) {
				out.push_back(f);
			}
		}
		if (bypath.size() > 2 * known.size() + 1024)
			sweep();
	}
	release(out);
	return in;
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
Inodes::hold(const std::shared_ptr<Inode> &in)
{
	std::vector<KelCFid *> out;
	std::unique_lock<std::mutex> g(lk);
	for (int tries = 0;; tries++) {
		if (in->fid != nullptr) {
			in->busy++;
			touch(in.get());
			return in->fid;
		}
		// The names from the nearest ancestor that holds a fid.
		std::vector<const std::string *> names;
		std::shared_ptr<Inode> a = in;
		while (a != nullptr && a->fid == nullptr) {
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
		a->busy++;
		g.unlock();
		KelCFid *f = kel_walk(a->fid, rel.c_str());
		int err = f == nullptr ? kel_errno() : 0;
		g.lock();
		a->busy--;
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
		if (f == nullptr)
			return nullptr;
		if (in->fid == nullptr) {
			in->fid = f;
			in->listed = true;
			lru.push_front(in.get());
			in->lru = lru.begin();
			held++;
		} else {
			out.push_back(f); // another call walked it meanwhile
		}
		in->busy++;
		trim(out);
		KelCFid *mine = in->fid;
		g.unlock();
		release(out);
		return mine;
	}
}

void
Inodes::put(const std::shared_ptr<Inode> &in)
{
	std::vector<KelCFid *> out;
	{
		std::lock_guard<std::mutex> g(lk);
		// A fid the kernel forgot, or that a rename made stale, while this
		// call used it goes now.
		if (--in->busy == 0 && in->stale) {
			in->stale = false;
			unhold(in.get(), out);
		} else if (in->busy == 0 && in->lookups == 0 && in->opens == 0 && !in->listed
			   && in->fid != nullptr && in != top) {
			out.push_back(in->fid);
			in->fid = nullptr;
		}
		trim(out);
	}
	release(out);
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
	std::shared_ptr<Inode> in;
	if (auto it = bynames.find({parent.get(), n}); it != bynames.end())
		in = it->second.lock();
	if (auto it = bynames.find({newparent.get(), newname}); it != bynames.end()) {
		if (auto old = it->second.lock(); old != nullptr && old != in) {
			unname(old.get());
			old->gone = true;
		}
	}
	if (in == nullptr)
		return;
	name(in, newparent, newname);
	for (auto it = lru.begin(); it != lru.end();) {
		Inode *x = *it++;
		for (const Inode *a = x; a != nullptr; a = a->parent.get())
			if (a == in.get()) {
				unhold(x, out);
				break;
			}
	}
	g.unlock();
	release(out);
}

// With lk held: in's fid goes, now or when the last call using it ends.
void
Inodes::unhold(Inode *in, std::vector<KelCFid *> &out)
{
	if (in->busy > 0) {
		in->stale = true;
		return;
	}
	if (in->listed) {
		lru.erase(in->lru);
		in->listed = false;
		held--;
	}
	if (in->fid != nullptr)
		out.push_back(in->fid);
	in->fid = nullptr;
}

void
Inodes::removed(const std::shared_ptr<Inode> &parent, const std::string &n)
{
	std::lock_guard<std::mutex> g(lk);
	auto it = bynames.find({parent.get(), n});
	if (it == bynames.end())
		return;
	if (auto in = it->second.lock(); in != nullptr) {
		unname(in.get());
		in->gone = true;
	} else {
		bynames.erase(it);
	}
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
Inodes::keep(const std::shared_ptr<Inode> &in, const struct stat &st)
{
	std::lock_guard<std::mutex> g(lk);
	in->attr = st;
	in->hasattr = true;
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

// With lk held: in was used.
void
Inodes::touch(Inode *in)
{
	if (in->listed && in->lru != lru.begin())
		lru.splice(lru.begin(), lru, in->lru);
}

// With lk held: the kernel has forgotten in and no file of it is open. Its
// fid goes; the inode itself lives on while a child names it as parent.
void
Inodes::drop(Inode *in, std::vector<KelCFid *> &out)
{
	if (in->listed) {
		lru.erase(in->lru);
		in->listed = false;
		held--;
	}
	if (in->fid != nullptr && in->busy == 0) {
		out.push_back(in->fid);
		in->fid = nullptr;
	}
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
// inodes that no call uses and no open file keeps.
void
Inodes::trim(std::vector<KelCFid *> &out)
{
	for (auto it = lru.end(); held > most && it != lru.begin();) {
		--it;
		Inode *in = *it;
		if (in->busy > 0 || in->opens > 0)
			continue;
		out.push_back(in->fid);
		in->fid = nullptr;
		in->listed = false;
		it = lru.erase(it);
		held--;
	}
}

void
Inodes::release(std::vector<KelCFid *> &out, bool waited)
{
	for (KelCFid *f : out)
		if (waited)
			kel_close(f);
		else
			kel_clunk(f);
}

} // namespace kelfuse
