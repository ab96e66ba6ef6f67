/*
 * vEDO::PublicationMulti<T>: publishes records of one topic on its own instance, the lowest one
 * that no other publisher owns, taken on first use (e.g. one sensor_accel instance per sensor).
 * Same rules as vEDO::Publication, except that the instance is the handle's own: destroyed, it
 * gives the instance back whatever the topic's queue, so a publisher started again (a driver, a
 * link) takes it again instead of using up the instances one restart after another.
 */
#pragma once

#include <vEDO/Publication.hpp>

namespace vEDO
{

template<class T>
class PublicationMulti : public PublicationBase
{
public:
	explicit PublicationMulti(ORB_ID id) : PublicationBase(id) {}
	explicit PublicationMulti(const struct orb_metadata *meta) : PublicationBase(id_of(meta)) {}

	~PublicationMulti()
	{
		if (_handle != nullptr) {
			orb_unadvertise(_handle);
			_handle = nullptr;
		}
	}

	/* Advertises the next free instance when not yet done; whether advertised. */
	bool advertise()
	{
		if (!advertised()) {
			int instance = 0;
			_handle = orb_advertise_multi(get_topic(), nullptr, &instance);
		}

		return advertised();
	}

	/* Advertises when needed and publishes; true on success. */
	bool publish(const T &data)
	{
		if (!advertised()) {
			advertise();
		}

		return orb_publish(get_topic(), _handle, &data) == 0;
	}

	/* The instance taken (advertising when needed), or -1 when advertising failed. */
	int get_instance()
	{
		if (advertise()) {
			return Manager::orb_get_instance(static_cast<const DeviceNode *>(_handle));
		}

		return -1;
	}
};

/* A multi-instance publication that keeps the record to publish. */
template<class T>
class PublicationMultiData : public PublicationMulti<T>
{
public:
	explicit PublicationMultiData(ORB_ID id) : PublicationMulti<T>(id) {}
	explicit PublicationMultiData(const struct orb_metadata *meta) : PublicationMulti<T>(meta) {}

	T &get() { return _data; }

	bool update() { return PublicationMulti<T>::publish(_data); }

	bool update(const T &data)
	{
		_data = data;
		return PublicationMulti<T>::publish(_data);
	}

private:
	T _data{};
};

} // namespace vEDO
