// rawctl's requests against the golden frames shared with corald: the same request must come
// out byte for byte, digest and IPv4 wrap included.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sendRawEth.h"

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

void mac_from_text(const std::string &text, uint8_t out[6])
{
    ASSERT_EQ(rawctl_parse_mac(text.c_str(), out), 0) << text;
}

TEST(GoldenFrames, RequestsMatchTheSharedFrames)
{
    std::ifstream in(RAWCTL_GOLDEN_FRAMES);
    ASSERT_TRUE(in.good()) << RAWCTL_GOLDEN_FRAMES;
    auto golden = nlohmann::json::parse(in);

    // golden frame name -> the rawctl command line that asks for the same request
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"info_vm_list", {"--vm-list"}},
        {"vm_destroy_7", {"--vm-destroy", "7"}},
        {"nw_create_123", {"--nw-create", "-i", "123"}},
        {"vm_add_vnic", {"--add-vif", "-d", "3", "-n", "20", "-m", "0a:0b:0c:0d:0e:ff"}},
        {"vm_add_vbd", {"--add-vbd", "5,vbmap,map1,raw,0,,disk,xvdb1,257,0,1"}},
        {"set_filter", {"--nw-set-filter", "-i", "18446744073709551615", "-f", "42"}},
        {"vm_destroy_7_eoip", {"--eoip", "--vm-destroy", "7"}},
        {"info_hwinfo_eoip", {"--eoip", "--hwinfo"}},
    };
    std::string golden_key = golden["key"];
    for (const auto &[name, cmd] : cases) {
        const nlohmann::json *frame = nullptr;
        for (const auto &f : golden["frames"])
            if (f["name"] == name)
                frame = &f;
        ASSERT_NE(frame, nullptr) << name;

        std::vector<std::string> args = {"rawctl"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        rawctl_reset();
        testing::internal::CaptureStdout();
        int rc = rawctl_parse((int)args.size(), argv.data());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, RAWCTL_CONTINUE) << name;

        mac_from_text(golden["dst"], zk_mac);
        zk_mac_set = true;
        mac_from_text(golden["src"], my_mac);
        channel_id = golden["channel"];
        key = (const uint8_t *)golden_key.data();
        key_len = (uint8_t)golden_key.size();
        rawctl_fill_header();
        auto *pkt = (struct zkpkt *)txbuf;
        // The tag is the daemon's packet id; the tool leaves it zero. Give it the golden value
        // so the rest of the frame, digest included, can be compared.
        uint64_t tag = (*frame)["tag"];
        pkt->hdr.tag = htole64(tag);
        pkt->hdr.timestamp = htole32((uint32_t)golden["timestamp"].get<uint64_t>());
        rawctl_sign(txbuf, txlen, false);

        std::vector<uint8_t> out(txbuf, txbuf + txlen);
        if (use_ip_encaps) {
            out.resize(txlen + ZK_EOIP_HDR_LEN);
            out.resize(zk_eoip_wrap(out.data(), txbuf, txlen));
        }
        EXPECT_EQ(hex(out.data(), out.size()), (*frame)["hex"].get<std::string>()) << name;
    }
    rawctl_reset();
}

} // namespace
