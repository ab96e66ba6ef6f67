/*
 * Power loss during a mission upload: a program running the store on a file and a link's mission
 * service is ended at write points across a 100-item upload that replaces a 100-item mission
 * (the first ones, one in nine through the items, and every one of the last two dozen, where the
 * new set becomes active). At the next start the active mission is either the old or the new
 * one, whole: its items, as a download sends them, give the id it is announced under.
 */
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

[[noreturn]] void run_mission_store_program(const char *root, const char *scenario, long write_points);

namespace
{

// A root folder with an SD card; removed with the object.
struct Root {
	Root()
	{
		char tmpl[] = "/tmp/vyr_mission_power_XXXXXX";
		const char *dir = mkdtemp(tmpl);
		EXPECT_NE(dir, nullptr);
		path = dir ? dir : "";
		std::filesystem::create_directories(path + "/fs/microsd");
	}

	~Root()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}

	std::string store() const { return path + "/fs/microsd/dataman"; }

	std::string path;
};

struct ChildRun {
	int status;
	std::string out;
};

// Runs the store program on the root folder in a forked copy of this process, its console lines
// in a file. Only a process with one thread may go on running code after a fork: the test itself
// starts nothing of the platform, the store program does that in the copy.
ChildRun run_child(const Root &root, const char *scenario, long write_points = -1)
{
	std::error_code ec;
	const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
					   std::filesystem::directory_iterator());
	EXPECT_EQ(threads, 1) << "the test started a thread: the store program cannot run in a fork of it";

	if (threads != 1) {
		return ChildRun{-1, ""};
	}

	char out_path[] = "/tmp/vyr_mission_power_out_XXXXXX";
	const int out = mkstemp(out_path);
	fflush(stdout);
	fflush(stderr);
	const pid_t pid = fork();

	if (pid == 0) {
		dup2(out, STDOUT_FILENO);
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, STDERR_FILENO);
		run_mission_store_program(root.path.c_str(), scenario, write_points);
	}

	int status = 0;
	ChildRun r{-1, ""};

	if (pid > 0 && waitpid(pid, &status, 0) == pid) {
		r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
	}

	// The child's console lines come first; its own result line is the last.
	lseek(out, 0, SEEK_SET);
	char buf[4096];
	ssize_t n;

	while ((n = read(out, buf, sizeof(buf))) > 0) {
		r.out.append(buf, static_cast<size_t>(n));
	}

	close(out);
	unlink(out_path);
	return r;
}

struct Active {
	unsigned long id{0};
	unsigned count{0};
	unsigned long crc{0};
	bool found{false};
};

Active active_of(const std::string &out)
{
	Active a;
	const size_t at = out.rfind("active ");

	if (at != std::string::npos) {
		std::istringstream in(out.substr(at + 7));
		a.found = static_cast<bool>(in >> a.id >> a.count >> a.crc);
	}

	return a;
}

TEST(MissionPowerLoss, AnUploadCutShortLeavesTheOldOrTheNewMissionWhole)
{
	// The two missions, each uploaded in full on a store of its own.
	Root seeded;
	ASSERT_EQ(run_child(seeded, "seed").status, 0);
	const ChildRun old_check = run_child(seeded, "check");
	ASSERT_EQ(old_check.status, 0) << old_check.out;
	const Active old_set = active_of(old_check.out);
	ASSERT_TRUE(old_set.found);
	ASSERT_EQ(old_set.count, 100u);

	Active new_set;
	{
		Root fresh;
		ASSERT_EQ(run_child(fresh, "upload").status, 0);
		new_set = active_of(run_child(fresh, "check").out);
		ASSERT_TRUE(new_set.found);
		ASSERT_NE(new_set.id, old_set.id);
	}

	// The store file of the old mission is where every cut upload starts.
	const std::filesystem::path seed_file = seeded.store();

	const auto cut_at = [&](long points) {
		Root root;
		std::filesystem::copy_file(seed_file, root.store());
		const ChildRun upload = run_child(root, "upload", points);
		const ChildRun check = run_child(root, "check");
		const Active a = active_of(check.out);
		return std::make_tuple(upload.status, check.status, a);
	};

	// Find where the upload completes: cuts one in nine, then every point of the last stretch.
	std::set<long> points;
	long completes = -1;

	for (long n = 0; completes < 0; n += n < 4 ? 1 : 9) {
		ASSERT_LT(n, 5000) << "the upload never completed";
		const auto [upload, check, a] = cut_at(n);
		SCOPED_TRACE(n);
		ASSERT_TRUE(upload == VYR_FS_POWER_CUT_EXIT || upload == 0) << upload;
		ASSERT_EQ(check, 0) << "the active items do not give the announced id";
		ASSERT_TRUE(a.found);
		EXPECT_TRUE((a.id == old_set.id && a.count == old_set.count) || (a.id == new_set.id && a.count == new_set.count));
		points.insert(n);

		if (upload == 0) {
			completes = n;
		}
	}

	bool saw_old = false;
	bool saw_new = false;

	for (long n = completes - 24 > 0 ? completes - 24 : 0; n <= completes; n++) {
		if (points.count(n)) {
			continue;
		}

		const auto [upload, check, a] = cut_at(n);
		SCOPED_TRACE(n);
		ASSERT_EQ(check, 0) << "the active items do not give the announced id";
		ASSERT_TRUE(a.found);
		const bool is_old = a.id == old_set.id && a.count == old_set.count;
		const bool is_new = a.id == new_set.id && a.count == new_set.count;
		EXPECT_TRUE(is_old || is_new) << a.id;
		// Once the new mission is active, a later cut does not bring back the old one.
		EXPECT_FALSE(saw_new && is_old) << "the old mission came back";
		saw_old |= is_old;
		saw_new |= is_new;
		(void)upload;
	}

	EXPECT_TRUE(saw_old) << "cuts before the switch keep the old mission";
	EXPECT_TRUE(saw_new) << "cuts after the switch keep the new one";
}

} // namespace
