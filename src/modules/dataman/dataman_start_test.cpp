/*
 * Starts of the mission record store that cannot set any storage up: the file cannot be used and
 * the memory of the RAM store (the file's fallback) is not there.
 */
#include <support/allocation_counter.h>
#include <support/dataman_test_support.h>
#include <support/platform_environment.h>

#include <vyr_common/log.h>

#include <filesystem>
#include <string>
#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using dataman_test::dataman;

constexpr size_t kStoreSize = 68528;

TEST(DatamanStartTest, AStoreWithoutStorageFailsToStartAndLeavesNothingRunning)
{
	vyr_log_initialize();
	dataman_test::StoreRoot root;
	std::filesystem::create_directories(root.store_file()); // a folder where the file belongs

	struct Case {
		const char *name;
		const char *words;
		std::vector<std::string> lines;
	};
	const Case cases[] = {
		{"file, then RAM", "start", {
				"WARN  [dataman] Could not open data manager file /fs/microsd/dataman",
				"WARN  [dataman] Could not allocate 68528 bytes of memory",
				"ERROR [dataman] dataman start failed",
			}
		},
		{"RAM", "start -r", {
				"WARN  [dataman] Could not allocate 68528 bytes of memory",
				"ERROR [dataman] dataman start failed",
			}
		},
	};

	vyr_test::allocation_refuse_nothrow(kStoreSize);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const vyr_test::CommandResult r = dataman(c.words);
		EXPECT_EQ(r.status, -1);

		for (const std::string &line : c.lines) {
			EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
		}

		EXPECT_EQ(r.out.find("data manager RAM size"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("Task start failed"), std::string::npos) << r.out;

		const vyr_test::CommandResult status = dataman("status");
		EXPECT_EQ(status.status, -1);
		EXPECT_NE(status.out.find("dataman worker thread not running"), std::string::npos) << status.out;
	}

	vyr_test::allocation_refuse_nothrow(0);

	// Nothing is left of the failed starts: the next one runs.
	const vyr_test::CommandResult r = dataman("start -r");
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("INFO  [dataman] data manager RAM size is 68528 bytes"), std::string::npos) << r.out;
	EXPECT_TRUE(dataman_test::store_running());
	dataman_test::stop_store();
}

} // namespace
