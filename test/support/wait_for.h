/*
 * Waiting in tests: look at a condition until it holds or a deadline of real time passes.
 * Tests use this instead of sleeping for a guessed time.
 */
#pragma once

#include <chrono>
#include <thread>

namespace vyr_test
{

template<typename Pred>
bool wait_for(Pred pred, int timeout_ms = 5000)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			return pred();
		}

		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}

	return true;
}

} // namespace vyr_test
