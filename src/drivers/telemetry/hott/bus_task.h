/*
 * The command and life cycle shared by the two HoTT bus tasks (hott_telemetry, hott_sensors):
 * "start|status|stop" with the bus options, read for every verb, so a bad option is refused
 * whatever the verb. The module base keeps the task and its exit request; this class gives the
 * commands' own answers. The including source defines MODULE_NAME first.
 *
 * T derives from BusTask<T> and provides:
 *   static constexpr char kName[], kUsage[]    task name, usage line
 *   static constexpr int kStackSize
 *   static constexpr bool kBusTimings           whether -t, -r and -w are accepted
 *   static constexpr const char *kDefaultDevice
 *   explicit T(const BusOptions &options)       made by the shell at start; the base keeps the
 *                                               device in _device
 */
#pragma once

#include <vyr_common/log.h>
#include <vyr_platform_common/module.h>

#include <stdlib.h>
#include <string.h>

namespace hott
{

constexpr int kDefaultTimeoutMs = 3500;
constexpr int kDefaultReadDelayUs = 4000;
constexpr int kDefaultWriteDelayUs = 3000;

/* What a start is given; each start begins from the defaults. */
struct BusOptions {
	const char *device;
	int timeout_ms{kDefaultTimeoutMs};
	int read_delay_us{kDefaultReadDelayUs};
	int write_delay_us{kDefaultWriteDelayUs};
};

/* Longest device path the tasks keep, with its terminating zero. */
constexpr size_t kDeviceNameSize = 32;

template<class T>
class BusTask : public ModuleBase<T>
{
public:
	/* The command entry (argv[0] the command name). 0, or 1 after an error and the usage. */
	static int command(int argc, char *argv[])
	{
		if (argc < 2) {
			return print_usage("missing command");
		}

		BusOptions options{};

		if (!parse(argc - 1, argv + 1, options)) {
			return 1;
		}

		if (strcmp(argv[1], "start") == 0 || strcmp(argv[1], "stop") == 0 || strcmp(argv[1], "status") == 0) {
			return ModuleBase<T>::main(argc, argv);
		}

		return print_usage("unrecognized command");
	}

	/* argv[0] is "start"; its options were checked by command(). */
	static int task_spawn(int argc, char *argv[])
	{
		BusOptions options{};

		if (!parse(argc, argv, options)) {
			return 1;
		}

		if (strlen(options.device) >= kDeviceNameSize) {
			VYR_ERR("opening %s", options.device);
			return 1;
		}

		return ModuleBase<T>::start_task_with(new T(options), T::kName, SCHED_DEFAULT, kPriority, T::kStackSize);
	}

	static int custom_command(int, char *[]) { return print_usage("unrecognized command"); }

	static int print_usage(const char *reason = nullptr)
	{
		if (reason != nullptr) {
			VYR_ERR("%s\n%s", reason, T::kUsage);

		} else {
			VYR_INFO("%s", T::kUsage);
		}

		return 1;
	}

	static int start_while_running()
	{
		VYR_INFO("already running");
		return 0;
	}

	static int start_failed(int ret)
	{
		VYR_ERR("task start failed (%d)", ret);
		return 1;
	}

	static int status_without_object()
	{
		VYR_INFO("not started");
		return 0;
	}

	// "stop" only asks: the task ends once its bus wait is over.
	static int stop_instance(T &task)
	{
		task.request_stop();
		return 0;
	}

protected:
	explicit BusTask(const BusOptions &options) { strncpy(_device, options.device, sizeof(_device) - 1); }

	char _device[kDeviceNameSize] {};

private:
	static constexpr int kPriority = 100;

	/* The options after the verb (argv[0]); an error is logged with the usage: false. */
	static bool parse(int argc, char *argv[], BusOptions &options)
	{
		options.device = T::kDefaultDevice;

		for (int i = 1; i < argc; i++) {
			if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--device") == 0) {
				if (i + 1 >= argc) {
					VYR_ERR("missing parameter to -d\n%s", T::kUsage);
					return false;
				}

				options.device = argv[++i];
				continue;
			}

			struct Number {
				const char *name;
				const char *long_name;
				int *value;
			};
			const Number numbers[] = {
				{"-t", "--timeout", &options.timeout_ms},
				{"-r", "--read-delay", &options.read_delay_us},
				{"-w", "--write-delay", &options.write_delay_us},
			};
			bool matched = false;

			for (const Number &n : numbers) {
				if (T::kBusTimings && (strcmp(argv[i], n.name) == 0 || strcmp(argv[i], n.long_name) == 0)) {
					if (i + 1 >= argc || !parse_value(argv[i + 1], n.value)) {
						VYR_ERR("missing parameter to %s\n%s", n.name, T::kUsage);
						return false;
					}

					i++;
					matched = true;
					break;
				}
			}

			if (!matched) {
				VYR_ERR("unrecognized command\n%s", T::kUsage);
				return false;
			}
		}

		return true;
	}

	// An option's value as a non-negative number: true and *value.
	static bool parse_value(const char *text, int *value)
	{
		char *end = nullptr;
		const long v = strtol(text, &end, 10);

		if (end == text || *end != '\0' || v < 0 || v > 100000000) {
			return false;
		}

		*value = static_cast<int>(v);
		return true;
	}
};

} // namespace hott
