/*
 * Test helpers of the parameter persistence: a fresh root folder, files in it, and a boot of
 * the flash parameter store on the board's sector.
 */
#pragma once

#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace persistence_test
{

/* A fresh host folder set as the root folder for the life of the object. */
class TempRoot
{
public:
	TempRoot()
	{
		char tmpl[] = "/tmp/vyr_params_XXXXXX";
		const char *dir = mkdtemp(tmpl);
		EXPECT_NE(dir, nullptr);
		_path = dir != nullptr ? dir : "/nonexistent";
		EXPECT_EQ(vyr_fs_set_root(_path.c_str()), 0);
		std::filesystem::create_directories(_path + "/fs/microsd");
	}

	~TempRoot()
	{
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_path, ec);
	}

	TempRoot(const TempRoot &) = delete;
	TempRoot &operator=(const TempRoot &) = delete;

	/* Host path of a board path. */
	std::string host(const std::string &board_path) const { return _path + board_path; }

	std::vector<uint8_t> read(const std::string &board_path) const
	{
		std::ifstream in(host(board_path), std::ios::binary | std::ios::ate);

		if (!in) {
			return {};
		}

		std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
		in.seekg(0);
		in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		return bytes;
	}

	void write(const std::string &board_path, const std::vector<uint8_t> &bytes) const
	{
		std::ofstream out(host(board_path), std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}

	bool exists(const std::string &board_path) const { return std::filesystem::exists(host(board_path)); }

private:
	std::string _path;
};

/* Builds BSON documents byte by byte, including ones the encoder would never write. */
class DocBuilder
{
public:
	DocBuilder &int32(const std::string &name, int32_t v) { head(16, name); le(static_cast<uint32_t>(v), 4); return *this; }
	DocBuilder &int64(const std::string &name, int64_t v) { head(18, name); le(static_cast<uint64_t>(v), 8); return *this; }
	DocBuilder &dbl(const std::string &name, double v)
	{
		uint64_t bits;
		memcpy(&bits, &v, 8);
		head(1, name);
		le(bits, 8);
		return *this;
	}
	DocBuilder &boolean(const std::string &name, bool v) { head(8, name); _body.push_back(v ? 1 : 0); return *this; }
	DocBuilder &string(const std::string &name, const std::string &s)
	{
		head(2, name);
		le(static_cast<uint32_t>(s.size() + 1), 4);
		_body.insert(_body.end(), s.begin(), s.end());
		_body.push_back(0);
		return *this;
	}
	DocBuilder &binary(const std::string &name, const std::vector<uint8_t> &data, uint8_t subtype = 0)
	{
		head(5, name);
		le(static_cast<uint32_t>(data.size()), 4);
		_body.push_back(subtype);
		_body.insert(_body.end(), data.begin(), data.end());
		return *this;
	}
	DocBuilder &raw(const std::vector<uint8_t> &bytes) { _body.insert(_body.end(), bytes.begin(), bytes.end()); return *this; }

	/* The document with its length field and terminator. */
	std::vector<uint8_t> doc() const
	{
		std::vector<uint8_t> out;
		const uint32_t length = static_cast<uint32_t>(_body.size() + 5);

		for (int i = 0; i < 4; i++) { out.push_back(static_cast<uint8_t>(length >> (8 * i))); }

		out.insert(out.end(), _body.begin(), _body.end());
		out.push_back(0);
		return out;
	}

private:
	void head(uint8_t type, const std::string &name)
	{
		_body.push_back(type);
		_body.insert(_body.end(), name.begin(), name.end());
		_body.push_back(0);
	}

	void le(uint64_t v, int bytes)
	{
		for (int i = 0; i < bytes; i++) { _body.push_back(static_cast<uint8_t>(v >> (8 * i))); }
	}

	std::vector<uint8_t> _body;
};

} // namespace persistence_test

#include "flashparams/flashfs.h"

#include <vyr/flash_model.h>
#include <vyr/progmem.h>

namespace persistence_test
{

/* The board's parameter sector (the last one of the flash), as the board start hands it over. */
constexpr uint16_t kParamSector = 15;

/* The flash of a board in the current root folder, with the parameter store on its last sector. */
class FlashBoard
{
public:
	/* A power-up: attaches the flash image (as it is in the root folder) and starts the store. */
	int power_up()
	{
		vyr_flash_model_power_restore();
		int ret = vyr_flash_model_attach();

		if (ret != 0) {
			return ret;
		}

		_sectors[0] = sector_descriptor_t{kParamSector, VYR_PROGMEM_BLOCK_SIZE, up_progmem_getaddress(kParamSector)};
		_sectors[1] = sector_descriptor_t{0, 0, 0};
		return parameter_flashfs_init(_sectors, nullptr, 0);
	}

	void power_down()
	{
		vyr_flash_model_power_restore();
		vyr_flash_model_detach();
	}

	const sector_descriptor_t *sectors() const { return _sectors; }
	const uint8_t *sector_bytes() const { return reinterpret_cast<const uint8_t *>(_sectors[0].address); }

private:
	sector_descriptor_t _sectors[2] {};
};

} // namespace persistence_test

#include "param_internal.h"
#include "param_persistence_internal.h"

#include <lib/parameters/param.h>

namespace persistence_test
{

/* Back to the compiled defaults: no user values, no run-time defaults, nothing unsaved, and no
 * autosave request for any of it. Used marks stay (they cannot be cleared). */
inline void reset_store()
{
	vyr::ParamAutosaveSuppress suppress;

	for (param_t p = 0; p < param_count(); p++) {
		if (vyr::param_user_config().contains(p)) {
			param_reset_no_notification(p);
		}

		if (vyr::param_runtime_defaults().contains(p)) {
			param_value_u compiled;
			param_get_system_default_value(p, &compiled);
			param_set_default_value(p, &compiled);
		}
	}

	param_mark_all_saved();
}

inline bool holds_user_value(param_t p) { return vyr::param_user_config().contains(p); }

inline int32_t get_i(const char *name)
{
	int32_t v = INT32_MIN;
	EXPECT_EQ(param_get(param_find_no_notification(name), &v), 0) << name;
	return v;
}

inline float get_f(const char *name)
{
	float v = -1e30f;
	EXPECT_EQ(param_get(param_find_no_notification(name), &v), 0) << name;
	return v;
}

inline void set_i(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find_no_notification(name), &v), 0) << name; }
inline void set_f(const char *name, float v) { ASSERT_EQ(param_set(param_find_no_notification(name), &v), 0) << name; }

} // namespace persistence_test
