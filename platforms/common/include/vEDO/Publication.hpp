/*
 * vEDO::Publication<T>: publishes records of one topic on instance 0, advertising on first use.
 *
 * A handle on a topic with a queue of 1 ends the advertisement when destroyed; one on a queued
 * topic leaves it advertised, so that records already queued (commands, events, log lines)
 * stay readable. The caller sets `timestamp` before publishing. Owned by one module; no
 * allocation after the first publication.
 *
 * vEDO::PublicationData<T> also keeps the record to publish.
 */
#pragma once

#include <vEDO/vEDO.h>
#include <vEDO/vEDOManager.hpp>

namespace vEDO
{

class PublicationBase
{
public:
	bool advertised() const { return _handle != nullptr; }

	const struct orb_metadata *get_topic() const { return get_orb_meta(_orb_id); }
	ORB_ID orb_id() const { return _orb_id; }

protected:
	explicit PublicationBase(ORB_ID id) : _orb_id(id) {}

	~PublicationBase()
	{
		if (_handle != nullptr && orb_get_queue_size(get_topic()) == 1) {
			orb_unadvertise(_handle);
		}
	}

	PublicationBase(const PublicationBase &) = delete;
	PublicationBase &operator=(const PublicationBase &) = delete;

	static ORB_ID id_of(const struct orb_metadata *meta)
	{
		return meta ? static_cast<ORB_ID>(meta->o_id) : ORB_ID::INVALID;
	}

	orb_advert_t _handle{nullptr};
	const ORB_ID _orb_id;
};

template<class T>
class Publication : public PublicationBase
{
public:
	explicit Publication(ORB_ID id) : PublicationBase(id) {}
	explicit Publication(const struct orb_metadata *meta) : PublicationBase(id_of(meta)) {}

	/* Advertises instance 0 when not yet done; whether advertised. A failure is retried by the
	 * next call. */
	bool advertise()
	{
		if (!advertised()) {
			_handle = orb_advertise(get_topic(), nullptr);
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
};

/* A publication that keeps the record to publish. */
template<class T>
class PublicationData : public Publication<T>
{
public:
	explicit PublicationData(ORB_ID id) : Publication<T>(id) {}
	explicit PublicationData(const struct orb_metadata *meta) : Publication<T>(meta) {}

	T &get() { return _data; }

	/* Publishes the kept record. */
	bool update() { return Publication<T>::publish(_data); }

	/* Keeps data and publishes it. */
	bool update(const T &data)
	{
		_data = data;
		return Publication<T>::publish(_data);
	}

private:
	T _data{};
};

} // namespace vEDO
