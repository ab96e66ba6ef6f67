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
#include <iterator>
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
		std::ifstream in(host(board_path), std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
