// Stand-in for the platform's mutexes (vyr/sem.h): plain host mutexes.
#include <vyr/sem.h>

#include <errno.h>

int vyr_mutex_init(vyr_mutex_t *m)
{
	return pthread_mutex_init(&m->lock, nullptr) == 0 ? 0 : -1;
}

int vyr_mutex_destroy(vyr_mutex_t *m)
{
	return pthread_mutex_destroy(&m->lock) == 0 ? 0 : -1;
}

int vyr_mutex_lock(vyr_mutex_t *m)
{
	return pthread_mutex_lock(&m->lock) == 0 ? 0 : -1;
}

int vyr_mutex_trylock(vyr_mutex_t *m)
{
	// pthread calls return their error number directly instead of setting errno. A failure here,
	// whatever its cause, becomes -EBUSY, while the other wrappers report -1.
	return pthread_mutex_trylock(&m->lock) == 0 ? 0 : -EBUSY;
}

int vyr_mutex_unlock(vyr_mutex_t *m)
{
	return pthread_mutex_unlock(&m->lock) == 0 ? 0 : -1;
}
