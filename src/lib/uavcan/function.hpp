/*
 * A callback that holds its callable inline (no heap): a lambda with a few captured values, a
 * function pointer, or a method bound to an object (bindMethod). Capturing more than the inline
 * storage fails to compile.
 */
#pragma once

#include <new>
#include <stddef.h>
#include <type_traits>
#include <utility>

namespace uavcan
{

template<typename Signature>
class Function;

template<typename R, typename... Args>
class Function<R(Args...)>
{
public:
	static constexpr size_t StorageSize = 3 * sizeof(void *);

	Function() = default;
	Function(std::nullptr_t) {}

	template < typename F, typename = std::enable_if_t < !std::is_same<std::decay_t<F>, Function>::value >>
	Function(F &&f)
	{
		using Stored = std::decay_t<F>;
		static_assert(sizeof(Stored) <= StorageSize, "the callable is too large for a callback");
		static_assert(alignof(Stored) <= alignof(void *), "the callable needs a stricter alignment");
		static_assert(std::is_trivially_copyable<Stored>::value && std::is_trivially_destructible<Stored>::value,
			      "a callback holds only plain captures (pointers, references, numbers)");
		new (_storage) Stored(std::forward<F>(f));
		_invoke = [](const void *storage, Args... args) -> R {
			return (*static_cast<Stored *>(const_cast<void *>(storage)))(std::forward<Args>(args)...);
		};
	}

	explicit operator bool() const { return _invoke != nullptr; }

	R operator()(Args... args) const { return _invoke(_storage, std::forward<Args>(args)...); }

private:
	alignas(void *) unsigned char _storage[StorageSize] {};
	R(*_invoke)(const void *, Args...) {nullptr};
};

/* A callback that calls (object->*method)(args...). */
template<typename Object, typename R, typename... Args>
Function<R(Args...)> bindMethod(Object *object, R(Object::*method)(Args...))
{
	return Function<R(Args...)>([object, method](Args... args) -> R { return (object->*method)(std::forward<Args>(args)...); });
}

} // namespace uavcan
