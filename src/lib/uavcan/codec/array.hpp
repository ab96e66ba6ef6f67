/*
 * Storage of a DroneCAN dynamic array (T[<=N]): a fixed array of N elements and the number in
 * use. Nothing is allocated; the object is as large as its capacity. Static arrays (T[N]) are
 * plain std::array members.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace uavcan
{

template<typename T, size_t Capacity>
class DynamicArray
{
public:
	static_assert(Capacity > 0, "a dynamic array holds at least one element");

	static constexpr size_t capacity() { return Capacity; }
	size_t size() const { return _size; }
	bool empty() const { return _size == 0; }
	bool full() const { return _size == Capacity; }

	void clear() { _size = 0; }

	/* Appends one element; false (and nothing changes) when the array is full. */
	bool push_back(const T &item)
	{
		if (_size >= Capacity) {
			return false;
		}

		_items[_size++] = item;
		return true;
	}

	/* Sets the size, at most the capacity; elements that come into use are reset. */
	void resize(size_t n)
	{
		if (n > Capacity) {
			n = Capacity;
		}

		for (size_t i = _size; i < n; i++) {
			_items[i] = T{};
		}

		_size = n;
	}

	/*
	 * Sets the size (at most the capacity) without resetting the elements that come into use; for
	 * decoders, which overwrite them at once.
	 */
	void setCount(size_t n) { _size = n > Capacity ? Capacity : n; }

	/* Copies up to the capacity from data (bytes, or any element type). */
	void assign(const T *data, size_t n)
	{
		_size = n > Capacity ? Capacity : n;

		for (size_t i = 0; i < _size; i++) {
			_items[i] = data[i];
		}
	}

	/* For byte arrays: the characters of a C string, cut at the capacity. */
	void assign(const char *text)
	{
		static_assert(sizeof(T) == 1, "only byte arrays take text");
		assign(reinterpret_cast<const T *>(text), strlen(text));
	}

	/* For byte arrays: copies the content as a terminated C string into out (cut to fit). */
	void copyTo(char *out, size_t out_size) const
	{
		static_assert(sizeof(T) == 1, "only byte arrays give text");

		if (out_size == 0) {
			return;
		}

		const size_t n = _size < out_size - 1 ? _size : out_size - 1;
		memcpy(out, _items, n);
		out[n] = '\0';
	}

	T &operator[](size_t i) { return _items[i]; }
	const T &operator[](size_t i) const { return _items[i]; }
	T *data() { return _items; }
	const T *data() const { return _items; }
	T *begin() { return _items; }
	T *end() { return _items + _size; }
	const T *begin() const { return _items; }
	const T *end() const { return _items + _size; }

	bool operator==(const DynamicArray &other) const
	{
		if (_size != other._size) {
			return false;
		}

		for (size_t i = 0; i < _size; i++) {
			if (!(_items[i] == other._items[i])) {
				return false;
			}
		}

		return true;
	}

	bool operator!=(const DynamicArray &other) const { return !(*this == other); }

private:
	T _items[Capacity] {};
	size_t _size{0};
};

} // namespace uavcan
