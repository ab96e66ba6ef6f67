/*
 * UnicoreParser: the Unicore extension sentences on an NMEA stream ("#...*xxxxxxxx"): the
 * dual-antenna heading (UNIHEADINGA) and the high-rate velocity (AGRICA). The eight hexadecimal
 * characters after '*' are the CRC-32 (initial value 0) of the text between '#' and '*'.
 */
#pragma once

#include <stdint.h>

class UnicoreParser
{
public:
	enum class Result : uint8_t {
		None = 0,
		WrongCrc = 1,
		WrongStructure = 2,
		GotHeading = 3,
		GotAgrica = 4,
		UnknownSentence = 5,
	};

	struct Heading {
		float heading_deg;
		float heading_stddev_deg;
		float baseline_m;
	};

	struct Agrica {
		float velocity_m_s;
		float velocity_north_m_s;
		float velocity_east_m_s;
		float velocity_up_m_s;
		float stddev_velocity_north_m_s;
		float stddev_velocity_east_m_s;
		float stddev_velocity_up_m_s;
	};

	Result parseChar(char c);

	const Heading &heading() const { return _heading; }
	const Agrica &agrica() const { return _agrica; }
	bool agricaValid() const { return _agrica_valid; }

private:
	enum class State : uint8_t {
		Uninit = 0,
		GotHashtag = 1,
		GotStar = 2,
	};

	void reset();
	bool crcCorrect() const;
	Result handleSentence();
	bool extractHeading();
	bool extractAgrica();

	char _buffer[600] {};
	unsigned _buffer_pos{0};
	char _buffer_crc[9] {};
	unsigned _buffer_crc_pos{0};
	State _state{State::Uninit};
	Heading _heading{};
	Agrica _agrica{};
	bool _agrica_valid{false};
};
