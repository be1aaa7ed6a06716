// The thread table on POSIX threads: every lock and rendezvous is backed
// by a pthread object on the heap, and every thread has its own error
// buffer under a thread-specific key.
#include "kel.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

pthread_key_t errstr_k;

// The init pattern: a heap block for the pthread object, initialised with
// default attributes; on failure the block goes and the handle is untouched.
template <typename T, typename Init>
int
initobj(void **aux, Init init)
{
	T *obj = static_cast<T *>(kel_emalloc(sizeof(T)));
	if (init(obj, nullptr) != 0) {
		free(obj);
		return 1;
	}
	*aux = obj;
	return 0;
}

pthread_rwlock_t *
rwobj(KelRWLock *l)
{
	return static_cast<pthread_rwlock_t *>(l->aux);
}
pthread_mutex_t *
mobj(KelMutex *m)
{
	return static_cast<pthread_mutex_t *>(m->aux);
}
pthread_cond_t *
robj(KelRendez *r)
{
	return static_cast<pthread_cond_t *>(r->aux);
}

int
initrwlock(KelRWLock *l)
{
	return initobj<pthread_rwlock_t>(&l->aux, pthread_rwlock_init);
}
void
rlock(KelRWLock *l)
{
	pthread_rwlock_rdlock(rwobj(l));
}
int
canrlock(KelRWLock *l)
{
	return pthread_rwlock_tryrdlock(rwobj(l)) == 0;
}
void
rwunlock(KelRWLock *l)
{
	pthread_rwlock_unlock(rwobj(l));
}
void
wlock(KelRWLock *l)
{
	pthread_rwlock_wrlock(rwobj(l));
}
int
canwlock(KelRWLock *l)
{
	return pthread_rwlock_trywrlock(rwobj(l)) == 0;
}

void
rwdestroy(KelRWLock *l)
{
	pthread_rwlock_destroy(rwobj(l));
	free(l->aux);
}

int
initmutex(KelMutex *m)
{
	return initobj<pthread_mutex_t>(&m->aux, pthread_mutex_init);
}
void
mlock(KelMutex *m)
{
	pthread_mutex_lock(mobj(m));
}
int
mcanlock(KelMutex *m)
{
	return pthread_mutex_trylock(mobj(m)) == 0;
}
void
munlock(KelMutex *m)
{
	pthread_mutex_unlock(mobj(m));
}

void
mdestroy(KelMutex *m)
{
	pthread_mutex_destroy(mobj(m));
	free(m->aux);
}

// The owner sets r->mutex; it is the caller's business, not ours.
int
initrendez(KelRendez *r)
{
	return initobj<pthread_cond_t>(&r->aux, pthread_cond_init);
}

// Like any condition wait this may return without a wake: callers test
// their condition again.
void
rsleep(KelRendez *r)
{
	pthread_cond_wait(robj(r), mobj(r->mutex));
}

// The deadline is on the monotonic clock, so setting the time of day
// neither cuts a wait short nor stretches it.
void
rtsleep(KelRendez *r, int32_t ms)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += ms / 1000;
	until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
	if (until.tv_nsec >= 1000000000) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000;
	}
	pthread_cond_clockwait(robj(r), mobj(r->mutex), CLOCK_MONOTONIC, &until);
}

int
rwake(KelRendez *r)
{
	pthread_cond_signal(robj(r));
	return 0;
}

int
rwakeall(KelRendez *r)
{
	pthread_cond_broadcast(robj(r));
	return 0;
}

void
rdestroy(KelRendez *r)
{
	pthread_cond_destroy(robj(r));
	free(r->aux);
}

// Each thread's buffer is made at its first request and freed by the key's
// destructor when the thread ends.
char *
errbuf()
{
	void *buf = pthread_getspecific(errstr_k);
	if (buf == nullptr) {
		buf = kel_emallocz(KEL_ERRMAX);
		pthread_setspecific(errstr_k, buf);
	}
	return static_cast<char *>(buf);
}

KelThread kel_pthread = {
	initrwlock, rlock,        canrlock,
	rwunlock, // runlock
	wlock,      canwlock,
	rwunlock, // wunlock
	rwdestroy,

	initmutex,  mlock,        mcanlock, munlock,  mdestroy,

	initrendez, rsleep,       rwake,    rwakeall, rdestroy,

	errbuf,

	read,       kel_syswrite, select,

	rtsleep, // tsleep
};

} // namespace

int
kel_pthread_init(void)
{
	// A second call would make a second key and orphan every thread's
	// buffer under the first; the table is already in place, so say so.
	if (kel_thread == &kel_pthread)
		return 0;

	int rc = pthread_key_create(&errstr_k, free);
	if (rc != 0) {
		errno = rc; // pthread calls return their error rather than set errno
		kel_werrstr("can't create TLS value: %s", kel_errbuf());
		return 1;
	}
	kel_thread = &kel_pthread;
	return 0;
}
