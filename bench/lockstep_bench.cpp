// A minute of the default airframe idle on the ground, on the lockstep clock: how much wall time
// the whole application takes for it (goal: under 10 s on a 2-core machine).
//
// Each iteration boots the application on a fresh root folder with --lockstep and, once the
// console is up, has its shell sleep 60 s of platform time; the time measured is from sending
// that line to its end. Counters: wall_s_per_sim_min (wall seconds per simulated minute) and
// speedup (simulated time over wall time).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace
{

constexpr int kSimulatedSeconds = 60;
constexpr int kBootTimeoutMs = 120000;
constexpr int kRunTimeoutMs = 600000;

// The application with its console on two pipes; the output is collected as it comes.
class Application
{
public:
	explicit Application(const std::string &root)
	{
		int in[2];
		int out[2];

		if (pipe(in) != 0 || pipe(out) != 0) {
			return;
		}

		_pid = fork();

		if (_pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(out[1], 2);
			close(in[1]);
			close(out[0]);
			execl(VYR_FIRMWARE_PATH, VYR_FIRMWARE_PATH, "--root", root.c_str(), "--lockstep", static_cast<char *>(nullptr));
			_exit(127);
		}

		close(in[0]);
		close(out[1]);
		_in = in[1];
		_out = out[0];
	}

	~Application()
	{
		if (_in >= 0) {
			close(_in);
		}

		if (_pid > 0) {
			int status = 0;
			const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);

			while (waitpid(_pid, &status, WNOHANG) == 0) {
				if (std::chrono::steady_clock::now() > end) {
					kill(_pid, SIGKILL);
					waitpid(_pid, &status, 0);
					break;
				}

				wait_output(100);
			}
		}

		if (_out >= 0) {
			close(_out);
		}
	}

	bool send(const std::string &text) { return write(_in, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

	// Waits until text shows up after position from; false on the deadline or the output's end.
	bool wait_for(const std::string &text, size_t from, int timeout_ms)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		while (_output.find(text, from) == std::string::npos) {
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());

			if (left.count() <= 0 || !wait_output(static_cast<int>(left.count()))) {
				return false;
			}
		}

		return true;
	}

	size_t size() const { return _output.size(); }
	const std::string &output() const { return _output; }

private:
	bool wait_output(int timeout_ms)
	{
		pollfd p{_out, POLLIN, 0};

		if (poll(&p, 1, timeout_ms) < 0) {
			return true;
		}

		if (p.revents == 0) {
			return true;
		}

		char buf[4096];
		const ssize_t n = read(_out, buf, sizeof(buf));

		if (n <= 0) {
			return false;
		}

		_output.append(buf, static_cast<size_t>(n));
		return true;
	}

	pid_t _pid{-1};
	int _in{-1};
	int _out{-1};
	std::string _output;
};

void BM_LockstepIdleMinute(benchmark::State &state)
{
	for (auto _ : state) {
		char pattern[] = "/tmp/vyr_lockstep_bench_XXXXXX";
		const char *root = mkdtemp(pattern);

		if (root == nullptr) {
			state.SkipWithError("no temporary folder");
			return;
		}

		double wall_s = 0;
		{
			Application app(root);

			if (!app.wait_for("nsh> ", 0, kBootTimeoutMs)) {
				state.SkipWithError(("the application did not boot:\n" + app.output()).c_str());
				std::filesystem::remove_all(root);
				return;
			}

			const size_t from = app.size();
			const auto start = std::chrono::steady_clock::now();
			app.send("usleep " + std::to_string(kSimulatedSeconds * 1000000) + "\necho lockstep-minute-done\n");

			if (!app.wait_for("lockstep-minute-done\n", from, kRunTimeoutMs)) {
				state.SkipWithError(("the minute did not end:\n" + app.output().substr(from)).c_str());
				std::filesystem::remove_all(root);
				return;
			}

			wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		}
		std::filesystem::remove_all(root);
		state.SetIterationTime(wall_s);
		state.counters["wall_s_per_sim_min"] = wall_s * 60.0 / kSimulatedSeconds;
		state.counters["speedup"] = kSimulatedSeconds / wall_s;
	}
}

BENCHMARK(BM_LockstepIdleMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
