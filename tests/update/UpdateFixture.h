#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/UDPServer.h"
#include "install/SetupEngineFixture.h"
#include "platform/PrivilegedRunner.h"
#include "platform/PropertyList.h"
#include "support/TestServiceProcess.h"
#include "update/UpdatePaths.h"

// The user's service settings, so that the fetcher trusts the test service's authority and
// reaches its host names on loopback.
inline void trustTestService(const std::string& home, testsupport::TestServiceProcess& service) {
    platform::Value connectTo = platform::Value::dictionary({});
    for (auto& [host, target] : service.description()["connectTo"].items())
        connectTo.set(host, target.get<std::string>());
    std::string folder = home + "/.config/Stovari";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/com.stovari.StovariAgent.plist")
        << *platform::plist::toXml(platform::Value::dictionary(
               {{"ServiceCAFile", service.caFile()}, {"ServiceConnectTo", connectTo}}));
}

inline std::string pageURL(testsupport::TestServiceProcess& service, const std::string& name) {
    return service.description()["urls"]["pages"].get<std::string>() + name;
}

// A signing key made for one test, in PEM form.
class TestSigningKey {
  public:
    TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}

    std::string publicKeyPEM() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    }

    // A SHA-256 signature over the bytes, as `openssl dgst -sha256 -sign` makes it.
    std::string sign(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        size_t length = 0;
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::string signature(length, '\0');
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        signature.resize(length);
        return signature;
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// An update package made for the test: the real setup engine with an archive of actions,
// zipped and signed with the test's key, which is installed as the product's update key.
class UpdateFixture : public SetupEngineFixture {
  protected:
    UpdateFixture() {
        environment().unset("XDG_CACHE_HOME");
        writeFile(keyPath(), key.publicKeyPEM());
        chmod(keyPath().c_str(), 0644);
    }

    static std::string program(const std::string& name) {
        return std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/" + name;
    }
    std::string keyPath() const {
        return root() + "/usr/share/stovari/" + UpdatePaths::kDefaultPublicKeyName;
    }
    std::string downloadFolder() const { return home() + "/.cache/stovari/update"; }
    std::string downloadedPackage() const {
        return downloadFolder() + "/" + UpdatePaths::kPackageName;
    }

    // The package's bytes: the engine and its archive at the top of a zip archive, with the
    // release it names (none when empty). The installation leaves "installed" in the sandbox
    // with the user it ran for.
    std::string makePackage(const std::string& release = "1000.0") {
        std::filesystem::remove(engineFolder() + "/Release");
        if (!release.empty()) writeFile(engineFolder() + "/Release", release + "\n");
        addToArchive("mark.sh", "echo \"$REALUSER_UID\" > \"$STOVARI_ROOT/installed\"\n");
        makeArchive(
            platform::Value::array({platform::Value::array({"runScript", "mark.sh", "YES"})}));
        platform::PrivilegedRunner::Options options;
        options.workingFolder = engineFolder();
        std::string zip = tmp() + "/package.zip";
        std::filesystem::remove(zip);
        auto zipped =
            platform::PrivilegedRunner::run({"/usr/bin/zip", "-q", "-r", zip, "."}, options);
        EXPECT_TRUE(zipped.succeeded()) << zipped.error;
        return readFile(zip);
    }

    // Runs a program of the build to its end; its exit status.
    static int runProgram(const std::vector<std::string>& argv) {
        return platform::PrivilegedRunner::run(argv).exitStatus;
    }

    TestSigningKey key;
};

// The update tool's side of the fetcher's messages: a listener that keeps every text.
class MessageRecorder {
  public:
    MessageRecorder() {
        server_.setupLocalServer();
        server_.setCallbackOnReceiveData(
            [this](const std::optional<std::string>& text, const UDPServer::Sender&) {
                std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back(text.value_or("(not UTF-8)"));
                arrived_.notify_all();
            });
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~MessageRecorder() {
        server_.stopServer();
        thread_.join();
    }
    std::string address() const { return *server_.getServerAddress(); }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    // Waits (bounded) until a message beginning with `prefix` has arrived; whether it did.
    bool waitFor(const std::string& prefix) {
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, std::chrono::seconds(30), [&] {
            for (const auto& message : messages_)
                if (message.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

  private:
    UDPServer server_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
    std::thread thread_;
};
