/*
 * A multi-instance publication of a sensor record that gives its instance back when the sensor
 * goes away, whatever the topic's queue length, so a restarted driver gets its old instance.
 */
#pragma once

#include <vEDO/PublicationMulti.hpp>

namespace device
{

template<class T, class Base = vEDO::PublicationMulti<T>>
class SensorPublication : public Base
{
public:
	explicit SensorPublication(ORB_ID id) : Base(id) {}

	~SensorPublication()
	{
		if (this->_handle != nullptr) {
			orb_unadvertise(this->_handle);
			this->_handle = nullptr;
		}
	}
};

} // namespace device
