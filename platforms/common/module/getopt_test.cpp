/*
 * Drives vyr_getopt() over small argument vectors and checks the order of results, the values and
 * what stays behind for the caller. The table test sends each argument list through parse(), which
 * repeats the call until it ends and gathers the outcome in a Parsed; the other tests make the
 * calls one by one to watch myoptind and myoptarg. Every run starts with myoptind at 1, since only
 * at that value does the parser reorder argv.
 */
#include <vyr_platform_common/getopt.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{

struct Parsed {
	std::string options;               // each result: the letter and its value, e.g. "n=5 r=10 "
	std::vector<std::string> rest;     // argv[myoptind..]
	int final_result;
};

// Runs the parser to its end (or the first '?') over a copy of args.
Parsed parse(std::vector<std::string> args, const char *options)
{
	std::vector<char *> argv;

	// args is a private copy and is not resized after this loop, so the pointers into its strings
	// stay valid while the parser permutes them.
	for (std::string &a : args) {
		argv.push_back(&a[0]);
	}

	argv.push_back(nullptr);
	const int argc = static_cast<int>(args.size());

	Parsed p;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	// '?' is a positive result too, so it needs its own check; -1 ends the loop through the sign.
	while ((ch = vyr_getopt(argc, argv.data(), options, &myoptind, &myoptarg)) > 0 && ch != '?') {
		p.options += static_cast<char>(ch);

		// The option string decides whether there is a value, not myoptarg: after a plain "-f" the
		// parser leaves myoptarg non-null, pointing at "-f" itself.
		const char *letter = strchr(options, ch);

		if (letter != nullptr && letter[1] == ':') {
			p.options += std::string("=") + myoptarg;
		}

		p.options += ' ';
	}

	p.final_result = ch;

	for (int i = myoptind; i < argc; i++) {
		p.rest.push_back(argv[i]);
	}

	return p;
}

TEST(VyrGetopt, ReturnsOptionsFirstThenLeavesPositionalArgumentsInOrder)
{
	struct Case {
		const char *name;
		std::vector<std::string> args;
		const char *options;
		const char *expected_options;
		std::vector<std::string> expected_rest;
		int expected_final;
	};

	// An unknown letter found while reordering moves myoptind by just one: for "cmd a -z" it
	// becomes 2, so the rest is "-z" without "a". The value "-3" is never looked up as an option,
	// because reordering steps over a value together with its letter.
	const Case cases[] = {
		{"options after a positional argument", {"cmd", "file", "-n", "5", "-r", "10"}, "r:n:", "n=5 r=10 ", {"file"}, -1},
		{"options mixed with arguments", {"cmd", "a", "-f", "b", "-x", "7", "c"}, "fx:", "f x=7 ", {"a", "b", "c"}, -1},
		{"only positional arguments", {"cmd", "start", "now"}, "f", "", {"start", "now"}, -1},
		{"no arguments at all", {"cmd"}, "f", "", {}, -1},
		{"a value that starts like an option stays a value", {"cmd", "-x", "-3", "arg"}, "x:", "x=-3 ", {"arg"}, -1},
		{"unknown letter", {"cmd", "a", "-z"}, "f", "", {"-z"}, '?'},
		{"value missing at the end", {"cmd", "-x"}, "x:", "", {}, '?'},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Parsed p = parse(c.args, c.options);
		EXPECT_EQ(p.options, c.expected_options);
		EXPECT_EQ(p.rest, c.expected_rest);
		EXPECT_EQ(p.final_result, c.expected_final);
	}
}

TEST(VyrGetopt, GivesEachValueAndPointsAtTheFirstPositionalArgument)
{
	char a0[] = "cmd", a1[] = "file", a2[] = "-n", a3[] = "5", a4[] = "-r", a5[] = "10";
	char *argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
	int myoptind = 1;
	const char *myoptarg = nullptr;

	EXPECT_EQ(vyr_getopt(6, argv, "r:n:", &myoptind, &myoptarg), 'n');
	EXPECT_STREQ(myoptarg, "5");
	EXPECT_EQ(vyr_getopt(6, argv, "r:n:", &myoptind, &myoptarg), 'r');
	EXPECT_STREQ(myoptarg, "10");
	EXPECT_EQ(vyr_getopt(6, argv, "r:n:", &myoptind, &myoptarg), -1);
	// The two pairs move to positions 1 and 3, giving "cmd -n 5 -r 10 file", so the positional
	// argument ends up at index 5.
	ASSERT_EQ(myoptind, 5);
	EXPECT_STREQ(argv[myoptind], "file");
}

TEST(VyrGetopt, UnknownLetterAdvancesPastTheBadArgument)
{
	char a0[] = "cmd", a1[] = "-q", a2[] = "x";
	char *argv[] = {a0, a1, a2, nullptr};
	int myoptind = 1;
	const char *myoptarg = nullptr;

	EXPECT_EQ(vyr_getopt(3, argv, "f", &myoptind, &myoptarg), '?');
	EXPECT_EQ(myoptind, 2);
	// myoptind is 2 now, so nothing is reordered again; "x" has no dash and ends the parsing
	// without moving myoptind.
	EXPECT_EQ(vyr_getopt(3, argv, "f", &myoptind, &myoptarg), -1);
	EXPECT_STREQ(argv[myoptind], "x");
}

TEST(VyrGetopt, NullOptionListEndsAtOnce)
{
	char a0[] = "cmd", a1[] = "-f";
	char *argv[] = {a0, a1, nullptr};
	int myoptind = 1;
	const char *myoptarg = nullptr;

	EXPECT_EQ(vyr_getopt(2, argv, nullptr, &myoptind, &myoptarg), -1);
	EXPECT_EQ(myoptind, 1);
}

} // namespace
