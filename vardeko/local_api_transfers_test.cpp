#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/local_api.hpp"

namespace vardeko::local_api {
namespace {

namespace fs = std::filesystem;

TEST(LocalApiCaps, CloudLimitsComeFromTheConfigurationLocalOnesAreFixed) {
  testing_support::StateFolder folder("caps");
  EXPECT_EQ(caps_for(false), (TransferCaps{20971520, 52428800, 10485760, 52428800}));
  EXPECT_EQ(caps_for(true), (TransferCaps{2097152000, 2097152000, 2097152000, 2097152000}));
  testing_support::StateFolder tuned("caps", {{"VARDEKO_MAX_DOWNLOAD_BYTES", "1000"},
                                              {"VARDEKO_MAX_UPLOAD_BYTES", "2000"},
                                              {"VARDEKO_MAX_PHOTO_BYTES", "3000"},
                                              {"VARDEKO_MAX_OUTBOX_BYTES", "4000"}});
  EXPECT_EQ(caps_for(false), (TransferCaps{1000, 2000, 3000, 4000}));
  EXPECT_EQ(caps_for(true).download, LOCAL_MAX_BYTES);
}

TEST(LocalApiJail, OnlyARegularFileStrictlyInsideTheDataFolderIsRead) {
  testing_support::StateFolder folder("jail");
  const fs::path data = data_dir();
  EXPECT_EQ(data, folder / "bot-api" / "data");
  testing_support::write_file(data / "123" / "photos" / "file_1.jpg", "jpeg");
  testing_support::write_file(folder / "secret.txt", "secret");
  fs::create_directories(data / "123" / "folder");
  fs::create_symlink(folder / "secret.txt", data / "123" / "link.txt");
  auto refusal = [](std::string_view path) -> std::string {
    try {
      jailed_download(path);
    } catch (const LocalApiError& error) {
      return error.what();
    }
    return "<no refusal>";
  };
  EXPECT_EQ(jailed_download((data / "123" / "photos" / "file_1.jpg").string()),
            fs::canonical(data / "123" / "photos" / "file_1.jpg"));
  EXPECT_EQ(refusal("photos/file_1.jpg"), "the local server is not in local mode");
  EXPECT_EQ(refusal(""), "the local server is not in local mode");
  for (const fs::path& outside : {fs::path("/"), data, data / "123" / ".." / ".." / "secret.txt",
                                  data / "123" / "link.txt", folder / "secret.txt"}) {
    EXPECT_EQ(refusal(outside.string()), "refusing a file outside the local bot server data directory") << outside;
  }
  EXPECT_EQ(refusal((data / "123" / "missing.jpg").string()), "local bot server file is missing");
  EXPECT_EQ(refusal((data / "123" / "folder").string()), "local bot server file is missing");
  // Another root confines to that folder instead.
  EXPECT_EQ(jailed_download((folder / "secret.txt").string(), folder.state), fs::canonical(folder / "secret.txt"));
}

class PrivateUploads : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"uploads"};
  fs::path root = folder / "bot-api" / "tmp";
  std::string hex = std::string(32, 'a');

  PrivateUploads() {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path staged(const std::string& name) {
    fs::path dir = root / ("upload-" + hex);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    testing_support::write_file(dir / name, "bytes");
    return dir / name;
  }
};

TEST_F(PrivateUploads, OnlyOwnedSingleLinkFilesInTheUploadAreaCount) {
  fs::path good = staged("clip.mp4");
  EXPECT_TRUE(is_private_upload_temp(good));
  testing_support::write_file(root / "upload-loose.bin", "x");
  EXPECT_TRUE(is_private_upload_temp(root / "upload-loose.bin"));

  EXPECT_FALSE(is_private_upload_temp(root / ("upload-" + hex))) << "the folder itself";
  EXPECT_FALSE(is_private_upload_temp(root / ("upload-" + hex) / "missing"));
  EXPECT_FALSE(is_private_upload_temp(root / ("upload-" + hex) / ".." / ("upload-" + hex) / "clip.mp4"));
  testing_support::write_file(folder / "elsewhere.bin", "x");
  EXPECT_FALSE(is_private_upload_temp(folder / "elsewhere.bin"));
  testing_support::write_file(root / "other.bin", "x");
  EXPECT_FALSE(is_private_upload_temp(root / "other.bin")) << "no upload- prefix";

  fs::create_hard_link(good, folder / "second-link");
  EXPECT_FALSE(is_private_upload_temp(good)) << "two links";
  fs::remove(folder / "second-link");

  fs::create_symlink(folder / "elsewhere.bin", root / "upload-link");
  EXPECT_FALSE(is_private_upload_temp(root / "upload-link")) << "a symbolic link";

  fs::permissions(root / ("upload-" + hex), fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  EXPECT_FALSE(is_private_upload_temp(good)) << "folder not 0700";
}

TEST_F(PrivateUploads, ALinkedUploadRootIsRefused) {
  fs::path good = staged("a.jpg");
  fs::rename(folder / "bot-api", folder / "real-bot-api");
  fs::create_directory_symlink(folder / "real-bot-api", folder / "bot-api");
  EXPECT_FALSE(is_private_upload_temp(good));
}

}  // namespace
}  // namespace vardeko::local_api
