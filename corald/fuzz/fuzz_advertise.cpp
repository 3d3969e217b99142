// The advertisement parser: any bytes as an advertisement frame (flags forced to 0x01).
#include "fuzz_common.h"
#include "object.h"
#include "zkhmac.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_setup();
	static int runs;
	if (++runs % 64 == 0)
		fuzz_model_reset();
	std::vector<uint8_t> f(data, data + size);
	if (f.size() >= ZKPKT_HDR_LEN)
		f[14] = ZKMGT_ADV;
	f.push_back(0); // the transport terminates every frame
	handle_advertise_nws_frame(f.data(), size);
	return 0;
}
