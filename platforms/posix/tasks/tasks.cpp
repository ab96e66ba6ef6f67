// Task table of the host stand-in: task records, creation, deletion, waiting for the end, the
// task list, and the per-thread stdio descriptors the print calls use.

#include <vyr/tasks.h>
#include <vyr/lockstep.h>
#include <vyr/print.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/sem.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace
{

struct TaskRecord {
	bool used;                     // holds a task, live or ended
	vyr_task_t id;
	char name[VYR_TASK_NAME_MAX + 1];
	// Read and changed without the lock, also from emulated interrupt handlers (which must not
	// take the table lock: task creation holds it while it takes other locks).
	std::atomic<int> priority;
	std::atomic<vyr_task_t> live_id;    // the id while the task lives, 0 otherwise
	int stack_size;
	vyr_task_state_t state;
	std::atomic<bool> delete_requested; // read by the task itself without the lock
	vyr_main_t entry;
	int argc;
	char *argv[VYR_TASK_ARGV_MAX + 1];
	char args[VYR_TASK_ARGS_SIZE];
	int stdio[3];                  // owned by the task; only the task itself touches them
	int stdio_count;               // how many of them are open (set at creation)
	pthread_t thread;              // joined before the slot is reused, so its stack can go
	bool joinable;
	uint8_t *stack_map;            // the mapping: guard page, then the stack
	size_t stack_map_size;
	bool has_cpu_clock;
	clockid_t cpu_clock;
	uint64_t cpu_time_us;          // final value once ended
	std::atomic<uint64_t> stand_in_cpu_us; // time other threads used standing in for the task
	int exit_status;
	uint64_t exit_seq;             // order of ending, for reusing the oldest ended slot first
	bool lockstep_counted;         // takes turns on the lockstep clock until it ends
	int host_policy;               // SCHED_FIFO or SCHED_RR on the host scheduler, else 0
	// The last stack measurement and the thread's processor time then: a thread that has not run
	// since cannot have used more of its stack.
	uint64_t stack_scan_cpu_us;
	int stack_scan_used;
};

// Whether tasks take real-time priorities of the host: not asked, asked, or refused by the host
// (once refused, not tried again).
enum HostPriorities : int { kHostPrioritiesOff = 0, kHostPrioritiesOn = 1, kHostPrioritiesRefused = 2 };
std::atomic<int> g_host_priorities{kHostPrioritiesOff};

// A task's priority on the host: the logical range spread over the real-time priorities below
// the stand-in's hardware threads, in the same order.
int host_priority(int priority)
{
	return 1 + (priority - SCHED_PRIORITY_MIN) * (VYR_HOST_HARDWARE_PRIORITY - 2)
	       / (SCHED_PRIORITY_MAX - SCHED_PRIORITY_MIN);
}

// Puts thread at policy and the host priority of priority; a host that refuses (no permission)
// is not asked again.
void apply_host_priority(pthread_t thread, int policy, int priority)
{
	sched_param param{};
	param.sched_priority = host_priority(priority);

	if (pthread_setschedparam(thread, policy, &param) == EPERM) {
		g_host_priorities.store(kHostPrioritiesRefused, std::memory_order_relaxed);
	}
}

// The table lock stands for the board's scheduler lock: creation holds it until the record is
// complete, and a new task takes it once before its entry runs.
vyr_mutex_t g_task_table_lock;
vyr_cond_t g_ended;                    // broadcast whenever a task ends
pthread_once_t g_task_table_once = PTHREAD_ONCE_INIT;
TaskRecord g_tasks[VYR_TASK_MAX];
vyr_task_t g_next_id = 1;
uint64_t g_exit_seq = 0;

// Stacks of ended tasks whose threads are gone, kept for the next tasks: a new mapping costs a
// page fault for every page the pattern is written to and an unmap that stops every processor
// the process runs on, while most tasks use a few pages of their stack. Under the table lock.
struct FreeStack {
	uint8_t *map;
	size_t map_size;
};
constexpr int kFreeStacksMax = 8;
FreeStack g_free_stacks[kFreeStacksMax];
int g_free_stack_count = 0;

const char kUnknownName[] = "unknown";

thread_local TaskRecord *t_self = nullptr;
// The thread stands in for t_self (vyr_task_stand_in_begin).
thread_local bool t_standing_in = false;
// Deletion deferrals (vyr_task_cancel_defer) of this thread: locks it holds, mostly.
thread_local int t_cancel_deferred = 0;

// Streams of a thread that is not a task: the process's 0, 1 and 2 until it sets its own, which
// it then owns and closes when it ends.
struct ThreadStdio {
	int fds[3] = {0, 1, 2};
	bool owned[3] = {false, false, false};

	~ThreadStdio()
	{
		for (int i = 0; i < 3; i++) {
			if (owned[i]) {
				close(fds[i]);
			}
		}
	}
};

thread_local ThreadStdio t_stdio;

void init_task_table()
{
	vyr_mutex_init(&g_task_table_lock);
	vyr_cond_init(&g_ended);
}

void lock_task_table()
{
	pthread_once(&g_task_table_once, init_task_table);
	vyr_mutex_lock(&g_task_table_lock);
}

void unlock_task_table()
{
	vyr_mutex_unlock(&g_task_table_lock);
}

// Duplicate above 2, so a task's copies never take the place of a closed process stream.
int dup_fd(int fd)
{
	const int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	return d < 0 ? -errno : d;
}

void close_fds(int fds[3])
{
	for (int i = 0; i < 3; i++) {
		if (fds[i] >= 0) {
			close(fds[i]);
			fds[i] = -1;
		}
	}
}

int *current_stdio()
{
	return t_self ? t_self->stdio : t_stdio.fds;
}

uint64_t cpu_time_us(clockid_t clock)
{
	timespec ts{};

	if (clock_gettime(clock, &ts) != 0) {
		return 0;
	}

	return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

// Checks the argument vector against the record's fixed room before anything is taken.
int check_args(const char *name, char *const argv[])
{
	size_t bytes = strnlen(name, VYR_TASK_NAME_MAX) + 1;
	int count = 1;

	for (int i = 0; argv && argv[i]; i++) {
		if (++count > VYR_TASK_ARGV_MAX) {
			return -E2BIG;
		}

		bytes += strlen(argv[i]) + 1;

		if (bytes > VYR_TASK_ARGS_SIZE) {
			return -E2BIG;
		}
	}

	return 0;
}

void copy_args(TaskRecord &rec, char *const argv[])
{
	size_t pos = 0;
	rec.argc = 0;

	auto add = [&rec, &pos](const char *s, size_t len) {
		memcpy(&rec.args[pos], s, len);
		rec.args[pos + len] = '\0';
		rec.argv[rec.argc++] = &rec.args[pos];
		pos += len + 1;
	};

	add(rec.name, strlen(rec.name));

	for (int i = 0; argv && argv[i]; i++) {
		add(argv[i], strlen(argv[i]));
	}

	rec.argv[rec.argc] = nullptr;
}

TaskRecord *find_live(vyr_task_t id)
{
	for (TaskRecord &rec : g_tasks) {
		if (rec.used && rec.id == id && rec.state != VYR_TASK_EXITED) {
			return &rec;
		}
	}

	return nullptr;
}

TaskRecord *find_any(vyr_task_t id)
{
	for (TaskRecord &rec : g_tasks) {
		if (rec.used && rec.id == id) {
			return &rec;
		}
	}

	return nullptr;
}

// Keeps the stack of a task whose thread is gone for a later task; when enough are kept, the
// one kept longest is unmapped. Called with the lock held.
void release_stack(TaskRecord &rec)
{
	if (rec.stack_map == nullptr) {
		return;
	}

	if (g_free_stack_count == kFreeStacksMax) {
		munmap(g_free_stacks[0].map, g_free_stacks[0].map_size);
		memmove(&g_free_stacks[0], &g_free_stacks[1], sizeof(g_free_stacks[0]) * (kFreeStacksMax - 1));
		g_free_stack_count--;
	}

	g_free_stacks[g_free_stack_count++] = FreeStack{rec.stack_map, rec.stack_map_size};
	rec.stack_map = nullptr;
}

// Lets go of what an ended task's thread used: waits for the thread to be gone (it is past
// finish_task, so this is a moment) and releases its stack. Called with the lock held.
void reclaim(TaskRecord &rec)
{
	if (rec.joinable) {
		pthread_join(rec.thread, nullptr);
		rec.joinable = false;
	}

	release_stack(rec);
}

// Releases the stacks of ended tasks whose threads are already gone, so a new task can have one
// at once instead of waiting for their slots to be reused. Called with the lock held.
void reclaim_gone_threads()
{
	for (TaskRecord &rec : g_tasks) {
		if (rec.used && rec.state == VYR_TASK_EXITED && rec.joinable && rec.stack_map != nullptr
		    && pthread_tryjoin_np(rec.thread, nullptr) == 0) {
			rec.joinable = false;
			release_stack(rec);
		}
	}
}

// The kept stack of map_size bytes released last (its memory the likeliest still in the
// caches), or null. Called with the lock held.
uint8_t *take_free_stack(size_t map_size)
{
	for (int i = g_free_stack_count - 1; i >= 0; i--) {
		if (g_free_stacks[i].map_size == map_size) {
			uint8_t *const map = g_free_stacks[i].map;
			g_free_stack_count--;
			memmove(&g_free_stacks[i], &g_free_stacks[i + 1], sizeof(g_free_stacks[0]) * (g_free_stack_count - i));
			return map;
		}
	}

	return nullptr;
}

// A free slot, else the slot of the task that ended first. Called with the lock held.
TaskRecord *take_slot()
{
	TaskRecord *oldest = nullptr;

	for (TaskRecord &rec : g_tasks) {
		if (!rec.used) {
			return &rec;
		}

		if (rec.state == VYR_TASK_EXITED && (!oldest || rec.exit_seq < oldest->exit_seq)) {
			oldest = &rec;
		}
	}

	if (oldest != nullptr) {
		reclaim(*oldest);
	}

	return oldest;
}

// Next id not held by any record, live or ended, so a wait never sees a stranger's status.
vyr_task_t next_id()
{
	for (;;) {
		const vyr_task_t id = g_next_id;
		g_next_id = (g_next_id == INT32_MAX) ? 1 : g_next_id + 1;

		if (!find_any(id)) {
			return id;
		}
	}
}

// Closes the calling task's record. The record is not touched after the unlock: its slot may be
// handed to a new task at once.
void finish_task(TaskRecord *rec, int status)
{
	close_fds(rec->stdio);
	const uint64_t cpu = rec->has_cpu_clock ? cpu_time_us(rec->cpu_clock) : 0;

	lock_task_table();
	rec->cpu_time_us = cpu + rec->stand_in_cpu_us.load();
	rec->exit_status = status;
	rec->exit_seq = ++g_exit_seq;
	rec->state = VYR_TASK_EXITED;
	rec->live_id.store(0);
	const bool counted = rec->lockstep_counted;
	const vyr_task_t id = rec->id;
	vyr_cond_broadcast(&g_ended);
	unlock_task_table();

	t_self = nullptr;

	// The turn goes on only now: a waiter for the end was queued for it by the unlock, so time
	// cannot move on in between.
	if (counted) {
		vyr_lockstep_task_ended(id);
	}
}

[[noreturn]] void exit_self(int status)
{
	finish_task(t_self, status);
	pthread_exit(nullptr);
}

void *task_trampoline(void *arg)
{
	TaskRecord *rec = static_cast<TaskRecord *>(arg);

	// A console on a pipe or socket whose reader went away must not end the whole process.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);

	// On the lockstep clock a new task runs when its first turn comes, in the order its creation
	// queued it.
	if (rec->lockstep_counted) {
		vyr_lockstep_task_begin(rec->id);
	}

	clockid_t clock{};
	const bool has_clock = pthread_getcpuclockid(pthread_self(), &clock) == 0;

	// The host's tools (top -H, perf, a debugger) show the task's name for its thread; the host
	// keeps 15 characters of it.
	char thread_name[16];
	strncpy(thread_name, rec->name, sizeof(thread_name) - 1);
	thread_name[sizeof(thread_name) - 1] = '\0';
	pthread_setname_np(pthread_self(), thread_name);

	if (rec->host_policy != 0) {
		apply_host_priority(pthread_self(), rec->host_policy, rec->priority.load());
	}

	// Waits here until the creator has completed the record.
	lock_task_table();
	t_self = rec;
	rec->cpu_clock = clock;
	rec->has_cpu_clock = has_clock;
	unlock_task_table();

	int status = VYR_TASK_EXIT_DELETED;

	if (!rec->delete_requested.load(std::memory_order_acquire)) {
		status = rec->entry(rec->argc, rec->argv);
	}

	finish_task(rec, status);
	return nullptr;
}

size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t host_stack_size(int stack_size)
{
	size_t size = static_cast<size_t>(stack_size);

	if (size < VYR_TASK_HOST_STACK_MIN) {
		size = VYR_TASK_HOST_STACK_MIN;
	}

	if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
		size = PTHREAD_STACK_MIN;
	}

	const size_t page = page_size();
	return (size + page - 1) / page * page;
}

// Every byte of a new stack holds this value until the task writes there.
constexpr uint8_t kStackFill = 0xA5;

// Maps a stack of size bytes (a multiple of the page) under an inaccessible guard page and
// fills it with the pattern. Null when the host has no memory for it.
uint8_t *map_stack(size_t size, size_t *map_size)
{
	const size_t page = page_size();
	*map_size = size + page;
	void *map = mmap(nullptr, *map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);

	if (map == MAP_FAILED) {
		return nullptr;
	}

	uint8_t *base = static_cast<uint8_t *>(map);
	mprotect(base, page, PROT_NONE); // an overflow stops the program instead of corrupting memory
	memset(base + page, kStackFill, size);
	return base;
}

// Bytes of the stack ever used: from its top down to the deepest byte that no longer holds the
// pattern. Reads another thread's stack below where it runs, which the address sanitizer would
// take for an error (the unused part may lie in a redzone it poisoned); nothing is written.
__attribute__((no_sanitize_address)) size_t stack_high_water(const uint8_t *lo, size_t size)
{
	// Most of a host stack is never used: it is passed over in blocks of whole words first.
	constexpr uint64_t kFilled = 0xA5A5A5A5A5A5A5A5ull;
	constexpr size_t kBlock = 8 * sizeof(uint64_t);
	size_t untouched = 0;

	while (untouched + kBlock <= size) {
		uint64_t words[8];
		memcpy(words, lo + untouched, sizeof(words));
		uint64_t differ = 0;

		for (uint64_t w : words) {
			differ |= w ^ kFilled;
		}

		if (differ != 0) {
			break;
		}

		untouched += kBlock;
	}

	while (untouched + sizeof(uint64_t) <= size) {
		uint64_t word;
		memcpy(&word, lo + untouched, sizeof(word));

		if (word != 0xA5A5A5A5A5A5A5A5ull) {
			break;
		}

		untouched += sizeof(word);
	}

	while (untouched < size && lo[untouched] == kStackFill) {
		untouched++;
	}

	return size - untouched;
}

// Makes a kept stack of size bytes (its guard page below lo) look new again: only the part its
// last task used lost the pattern, and only that part is written (its pages are resident).
void repaint_stack(uint8_t *lo, size_t size)
{
	const size_t used = stack_high_water(lo, size);
	memset(lo + (size - used), kStackFill, used);
}

vyr_task_t spawn(const char *name, int scheduler, int priority, int stack_size, vyr_main_t entry,
		 char *const argv[], const int stdio_fds[3])
{
	if (!name || !entry || stack_size <= 0 || priority < SCHED_PRIORITY_MIN || priority > SCHED_PRIORITY_MAX
	    || (scheduler != SCHED_FIFO && scheduler != SCHED_RR && scheduler != SCHED_OTHER)) {
		return -EINVAL;
	}

	int ret = check_args(name, argv);

	if (ret < 0) {
		return ret;
	}

	// Duplicate the streams first: they are ours until the record owns them.
	int fds[3] = {-1, -1, -1};
	const int *mine = current_stdio();

	for (int i = 0; i < 3; i++) {
		const bool given = stdio_fds && stdio_fds[i] != -1;
		const int src = given ? stdio_fds[i] : mine[i];
		const int d = dup_fd(src);

		if (d >= 0) {
			fds[i] = d;

		} else if (given || d != -EBADF) {
			close_fds(fds);
			return d;
		}

		// An inherited stream that the creator has closed stays closed in the task.
	}

	// The stack is the platform's own, so its use can be measured (vyr_task_list): one that an
	// ended task left when there is one of the size, else a new one.
	const size_t stack_bytes = host_stack_size(stack_size);
	size_t map_size = stack_bytes + page_size();
	lock_task_table();
	reclaim_gone_threads();
	uint8_t *stack_map = take_free_stack(map_size);
	unlock_task_table();

	if (stack_map != nullptr) {
		repaint_stack(stack_map + page_size(), stack_bytes);

	} else {
		stack_map = map_stack(stack_bytes, &map_size);
	}

	if (stack_map == nullptr) {
		close_fds(fds);
		return -EAGAIN;
	}

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstack(&attr, stack_map + (map_size - stack_bytes), stack_bytes);

	lock_task_table();
	TaskRecord *rec = take_slot();

	if (!rec) {
		unlock_task_table();
		pthread_attr_destroy(&attr);
		munmap(stack_map, map_size);
		close_fds(fds);
		return -EAGAIN;
	}

	rec->used = true;
	rec->id = next_id();
	strncpy(rec->name, name, VYR_TASK_NAME_MAX);
	rec->name[VYR_TASK_NAME_MAX] = '\0';
	rec->priority.store(priority);
	rec->live_id.store(rec->id);
	rec->stack_size = stack_size;
	rec->state = VYR_TASK_RUNNING;
	rec->delete_requested.store(false, std::memory_order_relaxed);
	rec->entry = entry;
	copy_args(*rec, argv);
	memcpy(rec->stdio, fds, sizeof(fds));
	rec->stdio_count = (fds[0] >= 0) + (fds[1] >= 0) + (fds[2] >= 0);
	rec->has_cpu_clock = false;
	rec->cpu_time_us = 0;
	rec->stand_in_cpu_us.store(0);
	rec->stack_scan_cpu_us = 0;
	rec->stack_scan_used = -1;
	rec->exit_status = 0;
	rec->exit_seq = 0;
	rec->stack_map = stack_map;
	rec->stack_map_size = map_size;
	// Queued for its first turn before the thread exists: the lockstep clock must not move on
	// before it waits.
	rec->lockstep_counted = vyr_lockstep_active();
	rec->host_policy = !rec->lockstep_counted && scheduler != SCHED_OTHER
			   && g_host_priorities.load(std::memory_order_relaxed) == kHostPrioritiesOn ? scheduler : 0;

	if (rec->lockstep_counted) {
		vyr_lockstep_task_created(rec->id, priority);
	}

	// The thread takes its host priority itself (host_policy), and cannot run its entry before
	// the lock is released.
	const int r = pthread_create(&rec->thread, &attr, task_trampoline, rec);
	pthread_attr_destroy(&attr);
	rec->joinable = r == 0;

	if (r != 0) {
		if (rec->lockstep_counted) {
			vyr_lockstep_task_not_started(rec->id);
		}

		rec->used = false;
		rec->live_id.store(0);
		rec->stack_map = nullptr;
		unlock_task_table();
		munmap(stack_map, map_size);
		close_fds(fds);
		return r == EAGAIN ? -EAGAIN : -r;
	}

	ret = rec->id;
	unlock_task_table();
	return ret;
}

} // namespace

vyr_task_t vyr_task_spawn_cmd(const char *name, int scheduler, int priority, int stack_size,
			      vyr_main_t entry, char *const argv[])
{
	return spawn(name, scheduler, priority, stack_size, entry, argv, nullptr);
}

vyr_task_t vyr_task_spawn_stdio(const char *name, int scheduler, int priority, int stack_size,
				vyr_main_t entry, char *const argv[], const int stdio_fds[3])
{
	return spawn(name, scheduler, priority, stack_size, entry, argv, stdio_fds);
}

int vyr_task_delete(vyr_task_t id)
{
	if (id == 0) {
		if (!t_self) {
			return -ESRCH;
		}

		id = t_self->id;
	}

	if (t_self && t_self->id == id) {
		exit_self(VYR_TASK_EXIT_DELETED);
	}

	lock_task_table();
	TaskRecord *rec = find_live(id);

	if (!rec) {
		unlock_task_table();
		return -ESRCH;
	}

	rec->state = VYR_TASK_DELETING;
	rec->delete_requested.store(true, std::memory_order_release);
	unlock_task_table();
	return 0;
}

void vyr_task_cancel_defer(void)
{
	t_cancel_deferred++;
}

void vyr_task_cancel_restore(void)
{
	if (t_cancel_deferred <= 0) {
		fprintf(stderr, "task cancellation restored more often than deferred\n");
		abort();
	}

	t_cancel_deferred--;
}

void vyr_task_cancel_point(void)
{
	if (t_cancel_deferred == 0 && t_self && !t_standing_in && t_self->delete_requested.load(std::memory_order_acquire)) {
		exit_self(VYR_TASK_EXIT_DELETED);
	}
}

int vyr_task_wait(vyr_task_t id, int *exit_status, uint64_t deadline_us)
{
	if (t_self && t_self->id == id) {
		return -EDEADLK;
	}

	lock_task_table();
	int ret = 0;

	for (;;) {
		// Looked up again after every wake-up: the slot may have gone to a new task meanwhile.
		TaskRecord *rec = find_any(id);

		if (!rec) {
			ret = -ESRCH;
			break;
		}

		if (rec->state == VYR_TASK_EXITED) {
			if (exit_status) {
				*exit_status = rec->exit_status;
			}

			ret = 0;
			break;
		}

		if (ret == -ETIMEDOUT) {
			break;
		}

		if (deadline_us == UINT64_MAX) {
			ret = vyr_cond_wait(&g_ended, &g_task_table_lock);

		} else {
			ret = vyr_cond_wait_until(&g_ended, &g_task_table_lock, deadline_us);
		}

		if (ret < 0 && ret != -ETIMEDOUT) {
			break;
		}
	}

	unlock_task_table();
	return ret;
}

const char *vyr_get_taskname(void)
{
	return t_self ? t_self->name : kUnknownName;
}

int vyr_task_set_name(const char *name)
{
	if (name == nullptr) {
		return -EINVAL;
	}

	if (t_self == nullptr) {
		return -ESRCH;
	}

	lock_task_table();
	strncpy(t_self->name, name, VYR_TASK_NAME_MAX);
	t_self->name[VYR_TASK_NAME_MAX] = '\0';
	unlock_task_table();
	return 0;
}

vyr_task_t vyr_getpid(void)
{
	return t_self ? t_self->id : 0;
}

namespace
{

TaskRecord *live_record(vyr_task_t id)
{
	for (TaskRecord &rec : g_tasks) {
		if (id > 0 && rec.live_id.load() == id) {
			return &rec;
		}
	}

	return nullptr;
}

} // namespace

int vyr_task_get_priority(vyr_task_t id)
{
	const TaskRecord *rec = live_record(id);
	return rec != nullptr ? rec->priority.load() : -ESRCH;
}

int vyr_task_set_priority(vyr_task_t id, int priority)
{
	if (priority < SCHED_PRIORITY_MIN || priority > SCHED_PRIORITY_MAX) {
		return -EINVAL;
	}

	TaskRecord *rec = live_record(id);

	if (rec == nullptr) {
		return -ESRCH;
	}

	rec->priority.store(priority);

	if (rec->host_policy != 0) {
		apply_host_priority(rec->thread, rec->host_policy, priority);
	}

	return 0;
}

void vyr_tasks_use_host_priorities(void)
{
	int expected = kHostPrioritiesOff;
	g_host_priorities.compare_exchange_strong(expected, kHostPrioritiesOn, std::memory_order_relaxed);
}

int vyr_host_thread_realtime(void)
{
	if (g_host_priorities.load(std::memory_order_relaxed) != kHostPrioritiesOn) {
		return 0;
	}

	sched_param param{};
	param.sched_priority = VYR_HOST_HARDWARE_PRIORITY;
	return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 1 : 0;
}

namespace
{
// The processor time a thread uses standing in for tasks, shared out among them. Reading a
// thread's processor clock is a system call, too dear for every stand-in (a runner makes
// thousands a second): the thread's monotonic clock is read at each switch instead, and its
// processor time once per window of at least kStandInWindowUs, shared out over the tasks (and the
// thread's own work between them) in proportion to their monotonic times in that window.
constexpr uint64_t kStandInWindowUs = 2000;
constexpr int kStandInShares = 16;

uint64_t monotonic_us()
{
	return cpu_time_us(CLOCK_MONOTONIC);
}

struct StandInShares {
	uint64_t window_start_us{0};
	uint64_t window_cpu_us{0};
	uint64_t switch_us{0};       // the last switch between the thread's own work and a task's
	int count{0};
	TaskRecord *task[kStandInShares] {};
	uint64_t wall_us[kStandInShares] {};

	// Adds the time since the last switch to rec (null: the thread's own work).
	void note(TaskRecord *rec, uint64_t now)
	{
		const uint64_t span = now - switch_us;
		switch_us = now;

		if (rec == nullptr) {
			return;
		}

		for (int i = 0; i < count; i++) {
			if (task[i] == rec) {
				wall_us[i] += span;
				return;
			}
		}

		if (count == kStandInShares) {
			close_window(now);
		}

		task[count] = rec;
		wall_us[count] = span;
		count++;
	}

	void close_window(uint64_t now)
	{
		const uint64_t cpu = cpu_time_us(CLOCK_THREAD_CPUTIME_ID);
		const uint64_t used = cpu > window_cpu_us ? cpu - window_cpu_us : 0;
		const uint64_t wall = now > window_start_us ? now - window_start_us : 0;

		for (int i = 0; i < count; i++) {
			const uint64_t share = wall > 0 ? static_cast<uint64_t>(static_cast<double>(used) * static_cast<double>(wall_us[i]) /
					       static_cast<double>(wall)) : 0;
			task[i]->stand_in_cpu_us.fetch_add(share < wall_us[i] ? share : wall_us[i]);
		}

		count = 0;
		window_start_us = now;
		window_cpu_us = cpu;
	}
};

thread_local StandInShares t_stand_in_shares;
} // namespace

int vyr_task_stand_in_begin(vyr_task_t id)
{
	TaskRecord *rec = live_record(id);

	if (rec == nullptr) {
		return -ESRCH;
	}

	if (rec->delete_requested.load(std::memory_order_acquire)) {
		return -ECANCELED;
	}

	StandInShares &shares = t_stand_in_shares;
	const uint64_t now = monotonic_us();

	if (shares.window_start_us == 0) {
		shares.window_start_us = now;
		shares.window_cpu_us = cpu_time_us(CLOCK_THREAD_CPUTIME_ID);
		shares.switch_us = now;
	}

	shares.note(nullptr, now);
	t_self = rec;
	t_standing_in = true;
	return 0;
}

void vyr_task_stand_in_end(void)
{
	if (t_standing_in && t_self != nullptr) {
		StandInShares &shares = t_stand_in_shares;
		const uint64_t now = monotonic_us();
		shares.note(t_self, now);

		if (now - shares.window_start_us >= kStandInWindowUs) {
			shares.close_window(now);
		}
	}

	t_self = nullptr;
	t_standing_in = false;
}

int vyr_task_list(vyr_task_info *out, int max)
{
	if (!out && max > 0) {
		return -EINVAL;
	}

	int count = 0;
	lock_task_table();

	for (TaskRecord &rec : g_tasks) {
		if (!rec.used || rec.state == VYR_TASK_EXITED) {
			continue;
		}

		if (count < max) {
			vyr_task_info &info = out[count];
			info.id = rec.id;
			memcpy(info.name, rec.name, sizeof(info.name));
			info.priority = rec.priority.load();
			info.stack_size = rec.stack_size;
			info.state = rec.state;
			// The thread cannot end while we hold the lock, so its clock and stack are still
			// valid.
			const uint64_t thread_cpu = rec.has_cpu_clock ? cpu_time_us(rec.cpu_clock) : UINT64_MAX;
			info.cpu_time_us = (thread_cpu != UINT64_MAX ? thread_cpu : 0) + rec.stand_in_cpu_us.load();
			const size_t page = page_size();
			const uint8_t *stack_lo = rec.stack_map + page;
			const size_t stack_bytes = rec.stack_map_size - page;
			info.host_stack_size = static_cast<int>(stack_bytes);

			if (thread_cpu == UINT64_MAX || rec.stack_scan_used < 0 || thread_cpu != rec.stack_scan_cpu_us) {
				rec.stack_scan_used = static_cast<int>(stack_high_water(stack_lo, stack_bytes));
				rec.stack_scan_cpu_us = thread_cpu;
			}

			info.stack_used = rec.stack_scan_used;
			info.fd_count = rec.stdio_count + vyr_fs_open_count(rec.id);
		}

		count++;
	}

	unlock_task_table();
	return count;
}

int vyr_stdio_fd(int stream)
{
	if (stream < VYR_STDIN || stream > VYR_STDERR) {
		return -EINVAL;
	}

	return current_stdio()[stream];
}

int vyr_set_stdio(const int fds[3])
{
	if (!fds) {
		return -EINVAL;
	}

	int copies[3] = {-1, -1, -1};

	for (int i = 0; i < 3; i++) {
		if (fds[i] == -1) {
			continue;
		}

		const int d = dup_fd(fds[i]);

		if (d < 0) {
			close_fds(copies);
			return d;
		}

		copies[i] = d;
	}

	int *cur = current_stdio();

	for (int i = 0; i < 3; i++) {
		if (copies[i] < 0) {
			continue;
		}

		const bool owned = t_self ? true : t_stdio.owned[i];

		if (owned && cur[i] >= 0) {
			close(cur[i]);
		}

		cur[i] = copies[i];

		if (!t_self) {
			t_stdio.owned[i] = true;
		}
	}

	return 0;
}
