// The console examples of the README and of the pages in docs/, run as they stand on a booted
// firmware: every line of a fenced block tagged `nsh` is typed at the console, and must be a
// command the firmware knows, called as its usage allows, that ends with exit status 0. The
// examples are read from the markdown files when the test runs, so a page whose example stops
// working fails here. Flight sequences, which need a ready vehicle and time between their lines,
// are shown as indented blocks instead and flown by the flight tests.
#include "console_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using vyr_test::ConsoleSession;

struct Example {
	std::string file; // relative to the source folder
	int line;         // 1-based, in that file
	std::string command;
};

std::string read_file(const std::filesystem::path &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The README, then the pages of docs/ in name order.
std::vector<std::filesystem::path> documents()
{
	const std::filesystem::path source(VYR_SOURCE_DIR);
	std::vector<std::filesystem::path> pages;

	for (const auto &entry : std::filesystem::directory_iterator(source / "docs")) {
		if (entry.path().extension() == ".md") {
			pages.push_back(entry.path());
		}
	}

	std::sort(pages.begin(), pages.end());
	pages.insert(pages.begin(), source / "README.md");
	return pages;
}

// The command lines of a document's `nsh` blocks, without their trailing "# ..." comments.
std::vector<Example> examples_of(const std::filesystem::path &path)
{
	std::vector<Example> examples;
	const std::string text = read_file(path);
	const std::string name = std::filesystem::relative(path, VYR_SOURCE_DIR).string();
	bool in_block = false;
	int number = 0;
	size_t at = 0;

	while (at < text.size()) {
		size_t end = text.find('\n', at);

		if (end == std::string::npos) {
			end = text.size();
		}

		std::string line = text.substr(at, end - at);
		at = end + 1;
		number++;

		if (line.rfind("```", 0) == 0) {
			in_block = !in_block && line.substr(3) == "nsh";
			continue;
		}

		if (!in_block) {
			continue;
		}

		const size_t comment = line.find('#');

		if (comment != std::string::npos && (comment == 0 || line[comment - 1] == ' ')) {
			line.erase(comment);
		}

		line.erase(line.find_last_not_of(' ') + 1);

		if (!line.empty()) {
			examples.push_back({name, number, line});
		}
	}

	return examples;
}

TEST(DocsExamples, EveryPageIsLinkedFromTheReadme)
{
	const std::string readme = read_file(std::filesystem::path(VYR_SOURCE_DIR) / "README.md");
	const std::vector<std::filesystem::path> docs = documents();

	ASSERT_GT(docs.size(), 1u) << "no pages in docs/";

	for (size_t i = 1; i < docs.size(); i++) {
		const std::string link = "(docs/" + docs[i].filename().string() + ")";
		EXPECT_NE(readme.find(link), std::string::npos) << "the README does not link " << docs[i];
	}
}

class SystemDocsExamples : public ConsoleSession
{
};

TEST_F(SystemDocsExamples, EveryConsoleExampleRunsAsWritten)
{
	std::vector<Example> examples;

	for (const auto &path : documents()) {
		const std::vector<Example> more = examples_of(path);
		examples.insert(examples.end(), more.begin(), more.end());
	}

	ASSERT_FALSE(examples.empty()) << "no nsh blocks found: the test would check nothing";

	for (const Example &example : examples) {
		SCOPED_TRACE(example.file + ":" + std::to_string(example.line) + ": " + example.command);
		const std::string out = vyr_test::without_background_lines(output_of(example.command));
		EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
		EXPECT_EQ(out.find("Usage: "), std::string::npos) << out;
		EXPECT_EQ(out.find(": usage: "), std::string::npos) << out;
		EXPECT_EQ(exit_status(), 0) << out;
	}
}

} // namespace
