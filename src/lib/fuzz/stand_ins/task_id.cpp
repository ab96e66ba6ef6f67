// Stand-in for the task registry (vyr/tasks.h): the fuzzing targets run in no task.
#include <vyr/tasks.h>

vyr_task_t vyr_getpid(void)
{
	return 0;
}
