/*
 * Builds the rtnetlink requests that read or change a CAN link and decodes the kernel's replies. A
 * read goes from readLinkReply, which walks the messages, to readNewLink, which picks the
 * interface by name and descends through link, link information and CAN data with indexAttributes
 * before a record is copied out. A change starts in makeLinkChange, which nests its attributes
 * with AttributeWriter, and the answer goes to readAcknowledgement. Failed leaves its reason in
 * errno, while More asks the caller for another reply. Nothing is kept between calls.
 */
#include "kxcan/can/socket_can/CanLinkMessages.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace canlink {
namespace {

// The attribute space after the netlink header and the ifinfomsg.
constexpr std::size_t kHeadersSize = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
// A request with every field set needs 136 bytes of the 1024: 16 for the two nests and the kind,
// 16 for the restart pair, 36 for each bit timing, 12 for the control mode and 20 for TDC. New
// attributes have to fit in the rest.
constexpr std::size_t kChangeBufferSize = kHeadersSize + 1024;

// Highest attribute types indexed at each level.
constexpr std::size_t kLinkAttributes = 62;
constexpr std::size_t kLinkInfoAttributes = 6;
constexpr std::size_t kCanAttributes = 18;
constexpr std::size_t kTdcAttributes = 10;

struct Attribute
{
    // Null means the attribute was absent; an empty one has a payload pointer and length 0. It
    // points into the reply, so it is valid only while that buffer lives.
    const std::uint8_t* payload = nullptr;
    std::size_t length = 0;
};

template <std::size_t N>
using AttributeTable = std::array<Attribute, N>;

// Indexes the attributes in [data, data + size) by type (flags masked off); the walk ends at an attribute
// whose length is below its header or beyond the bytes left. A later attribute of one type wins.
template <std::size_t N>
AttributeTable<N> indexAttributes(const std::uint8_t* data, std::size_t size)
{
    AttributeTable<N> table{};
    std::size_t offset = 0;
    while (size - offset >= NLA_HDRLEN)
    {
        nlattr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nla_len < NLA_HDRLEN || header.nla_len > size - offset)
            break;
        const std::size_t type = header.nla_type & NLA_TYPE_MASK;
        if (type < N)
            table[type] = {data + offset + NLA_HDRLEN, std::size_t(header.nla_len) - NLA_HDRLEN};
        const std::size_t step = NLA_ALIGN(header.nla_len);
        // The last attribute may lack its padding: with nla_len 7 and 7 bytes left, step is 8, and
        // adding it would push offset past size and wrap the unsigned difference in the loop
        // condition.
        if (step >= size - offset)
            break;
        offset += step;
    }
    return table;
}

Progress fail(int error)
{
    errno = error;
    return Progress::Failed;
}

// Copies the record of `size` bytes at the head of the attribute's payload.
Progress copyRecord(const Attribute& attribute, void* result, std::size_t size)
{
    if (attribute.payload == nullptr)
        return fail(ENODATA);
    // A longer payload passes and its tail is ignored, so a kernel whose record has grown at the
    // end can still be read.
    if (attribute.length < size)
        return fail(EPROTO);
    std::memcpy(result, attribute.payload, size);
    return Progress::Succeeded;
}

// A text attribute equal to `text`, up to its terminating zero or the payload's end.
bool holdsText(const Attribute& attribute, const char* text)
{
    if (attribute.payload == nullptr)
        return false;
    const auto* begin = reinterpret_cast<const char*>(attribute.payload);
    // Both "can" in 3 bytes and "can" plus a zero in 4 match; "vcan" gives length 4 against 3 and
    // does not.
    const std::size_t length = strnlen(begin, attribute.length);
    return length == std::strlen(text) && std::memcmp(begin, text, length) == 0;
}

bool readU32(const Attribute& attribute, std::uint32_t& value)
{
    if (attribute.payload == nullptr || attribute.length < sizeof value)
        return false;
    std::memcpy(&value, attribute.payload, sizeof value);
    return true;
}

Progress readTdc(const Attribute& tdc, can_tdc_info& info)
{
    info = {};
    if (tdc.payload == nullptr)
        return fail(ENODATA);
    if (tdc.length <= 3)
        return fail(EPROTO);
    const auto nested = indexAttributes<kTdcAttributes>(tdc.payload, tdc.length);
    // TDCO_MAX is the one mandatory field; the reads after it ignore their result, and a missing
    // field keeps the 0 set above.
    if (!readU32(nested[IFLA_CAN_TDC_TDCO_MAX], info.tdco_max))
        return fail(ENODATA);
    readU32(nested[IFLA_CAN_TDC_TDCO_MIN], info.tdco_min);
    readU32(nested[IFLA_CAN_TDC_TDCF_MIN], info.tdcf_min);
    readU32(nested[IFLA_CAN_TDC_TDCF_MAX], info.tdcf_max);
    readU32(nested[IFLA_CAN_TDC_TDCO], info.tdco);
    readU32(nested[IFLA_CAN_TDC_TDCF], info.tdcf);
    return Progress::Succeeded;
}

// Where each kind's value lies and how large it is: an attribute of the CAN link data unless said.
struct KindLayout
{
    std::uint16_t attribute;
    std::size_t size;
};

// The attribute number means nothing without its table: IFLA_CAN_CLOCK and IFLA_INFO_XSTATS are
// both 3. readNewLink therefore chooses the table by kind before it uses the number.
KindLayout layoutOf(ReadKind kind)
{
    switch (kind)
    {
    case ReadKind::State:
        return {IFLA_CAN_STATE, sizeof(int)};
    case ReadKind::RestartMs:
        return {IFLA_CAN_RESTART_MS, sizeof(std::uint32_t)};
    case ReadKind::BitTiming:
        return {IFLA_CAN_BITTIMING, sizeof(can_bittiming)};
    case ReadKind::CtrlMode:
        return {IFLA_CAN_CTRLMODE, sizeof(can_ctrlmode)};
    case ReadKind::Clock:
        return {IFLA_CAN_CLOCK, sizeof(can_clock)};
    case ReadKind::BitTimingConst:
        return {IFLA_CAN_BITTIMING_CONST, sizeof(can_bittiming_const)};
    case ReadKind::BerrCounter:
        return {IFLA_CAN_BERR_COUNTER, sizeof(can_berr_counter)};
    case ReadKind::DeviceStats:
        return {IFLA_INFO_XSTATS, sizeof(can_device_stats)}; // in the link information
    case ReadKind::LinkStats:
        return {IFLA_STATS64, sizeof(rtnl_link_stats64)}; // in the link itself
    case ReadKind::DataBitTiming:
        return {IFLA_CAN_DATA_BITTIMING, sizeof(can_bittiming)};
    case ReadKind::DataBitTimingConst:
        return {IFLA_CAN_DATA_BITTIMING_CONST, sizeof(can_bittiming_const)};
    case ReadKind::Tdc:
        // The size is that of the result; the attribute itself is a nest, which readTdc unpacks
        // field by field.
        return {IFLA_CAN_TDC, sizeof(can_tdc_info)};
    }
    return {0, 0};
}

// One RTM_NEWLINK: More when it describes another interface.
Progress readNewLink(const std::uint8_t* body, std::size_t size, ReadKind kind, const char* name, void* result)
{
    if (size < NLMSG_ALIGN(sizeof(ifinfomsg)))
        return fail(EPROTO);
    const auto link = indexAttributes<kLinkAttributes>(
        body + NLMSG_ALIGN(sizeof(ifinfomsg)), size - NLMSG_ALIGN(sizeof(ifinfomsg)));
    if (!holdsText(link[IFLA_IFNAME], name))
        return Progress::More;
    const KindLayout layout = layoutOf(kind);
    // Has to precede the checks below, which would refuse a vcan or Ethernet link with EOPNOTSUPP.
    if (kind == ReadKind::LinkStats)
        return copyRecord(link[layout.attribute], result, layout.size);

    // Only a CAN link's data holds CAN attributes: other kinds number their own attributes alike.
    const Attribute& linkInfo = link[IFLA_LINKINFO];
    if (linkInfo.payload == nullptr)
        return fail(EOPNOTSUPP);
    const auto info = indexAttributes<kLinkInfoAttributes>(linkInfo.payload, linkInfo.length);
    if (!holdsText(info[IFLA_INFO_KIND], "can"))
        return fail(EOPNOTSUPP);
    // These statistics lie beside IFLA_INFO_DATA, not in it, so they can be read when the data
    // nest is absent.
    if (kind == ReadKind::DeviceStats)
        return copyRecord(info[layout.attribute], result, layout.size);
    const Attribute& data = info[IFLA_INFO_DATA];
    if (data.payload == nullptr)
        return fail(ENODATA);
    const auto can = indexAttributes<kCanAttributes>(data.payload, data.length);
    if (kind == ReadKind::Tdc)
        return readTdc(can[layout.attribute], *static_cast<can_tdc_info*>(result));
    return copyRecord(can[layout.attribute], result, layout.size);
}

// Writes attributes into a bounded message buffer; what does not fit is left out.
class AttributeWriter
{
public:
    // The buffer must already have its full size, with offset inside it: put never grows it and
    // subtracts offset_ unsigned.
    explicit AttributeWriter(std::vector<std::uint8_t>& buffer, std::size_t offset) : buffer_(buffer), offset_(offset)
    {
    }

    bool put(std::uint16_t type, const void* payload, std::size_t length)
    {
        const std::size_t total = NLA_HDRLEN + length;
        // Comparing the padded size keeps offset_ within the buffer. For the kind "can", total is
        // 7 and goes into nla_len, while offset_ advances by 8.
        if (NLA_ALIGN(total) > buffer_.size() - offset_)
            return false;
        const nlattr header{static_cast<std::uint16_t>(total), type};
        std::memcpy(&buffer_[offset_], &header, sizeof header);
        // begin passes a null payload, which memcpy must not get even for 0 bytes; the index could
        // also be one past the end.
        if (length != 0)
            std::memcpy(&buffer_[offset_ + NLA_HDRLEN], payload, length);
        offset_ += NLA_ALIGN(total);
        return true;
    }

    bool putU32(std::uint16_t type, std::uint32_t value) { return put(type, &value, sizeof value); }

    // The offset of the nest's header, its length filled in by end; npos when it does not fit.
    std::size_t begin(std::uint16_t type)
    {
        const std::size_t start = offset_;
        return put(type, nullptr, 0) ? start : std::string::npos;
    }

    void end(std::size_t start)
    {
        // Counts the nest's own header and its padded attributes: a TDC nest of two 32-bit values
        // gives 4 + 8 + 8 = 20. nla_len is the first header field, so writing two bytes at start
        // replaces just the length.
        const auto length = static_cast<std::uint16_t>(offset_ - start);
        std::memcpy(&buffer_[start], &length, sizeof length);
    }

    std::size_t offset() const { return offset_; }

private:
    std::vector<std::uint8_t>& buffer_;
    std::size_t offset_;
};

void writeCanData(AttributeWriter& writer, const can_link_request& request)
{
    // A restart_ms of 0 reads as "not given" unless disable_auto_restart is set; then the 0 is
    // sent, which turns the kernel's automatic restart off. With both 100 and the flag, 100 is
    // sent.
    if (request.restart_ms != 0 || request.disable_auto_restart)
        writer.putU32(IFLA_CAN_RESTART_MS, request.restart_ms);
    if (request.restart)
        writer.putU32(IFLA_CAN_RESTART, 1);
    if (request.bittiming != nullptr)
        writer.put(IFLA_CAN_BITTIMING, request.bittiming, sizeof(can_bittiming));
    if (request.ctrlmode != nullptr)
        writer.put(IFLA_CAN_CTRLMODE, request.ctrlmode, sizeof(can_ctrlmode));
    if (request.data_bittiming != nullptr)
        writer.put(IFLA_CAN_DATA_BITTIMING, request.data_bittiming, sizeof(can_bittiming));
    if (request.tdc != nullptr)
    {
        // The kernel refuses a TDC nest without the nested flag.
        const std::size_t tdc = writer.begin(IFLA_CAN_TDC | NLA_F_NESTED);
        if (tdc != std::string::npos)
        {
            writer.putU32(IFLA_CAN_TDC_TDCO, request.tdc->tdco);
            writer.putU32(IFLA_CAN_TDC_TDCF, request.tdc->tdcf);
            writer.end(tdc);
        }
    }
}

} // namespace

std::size_t resultSize(ReadKind kind)
{
    return layoutOf(kind).size;
}

std::vector<std::uint8_t> makeGetLinkRequest(int interfaceIndex)
{
    std::vector<std::uint8_t> message(kHeadersSize, 0);
    // Without NLM_F_DUMP the kernel answers for the one index, not with a list of links.
    const nlmsghdr header{static_cast<std::uint32_t>(kHeadersSize), RTM_GETLINK, NLM_F_REQUEST, 0, 0};
    std::memcpy(message.data(), &header, sizeof header);
    ifinfomsg link{};
    link.ifi_family = AF_PACKET;
    link.ifi_index = interfaceIndex;
    std::memcpy(message.data() + NLMSG_HDRLEN, &link, sizeof link);
    return message;
}

bool makeLinkChange(
    int change, int interfaceIndex, const can_link_request* request, std::vector<std::uint8_t>& message)
{
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = interfaceIndex;
    switch (static_cast<LinkChange>(change))
    {
    case LinkChange::AttributesOnly:
        break;
    case LinkChange::Up:
        link.ifi_flags = IFF_UP;
        // ifi_change is the mask of flags to alter: Up sets the masked bit, Down leaves ifi_flags
        // 0 and so clears it, and with both fields 0 the flags stay as they are.
        link.ifi_change = IFF_UP;
        break;
    case LinkChange::Down:
        link.ifi_change = IFF_UP;
        break;
    default:
        return false;
    }

    // Zeroing drops what message held before and supplies the zero padding between attributes.
    message.assign(kChangeBufferSize, 0);
    std::memcpy(message.data() + NLMSG_HDRLEN, &link, sizeof link);
    AttributeWriter writer(message, kHeadersSize);
    if (request != nullptr)
    {
        const std::size_t linkInfo = writer.begin(IFLA_LINKINFO);
        if (linkInfo != std::string::npos)
        {
            // The kernel chooses the link type that interprets IFLA_INFO_DATA by this kind. The
            // text goes without a terminating zero.
            writer.put(IFLA_INFO_KIND, "can", 3);
            const std::size_t data = writer.begin(IFLA_INFO_DATA);
            if (data != std::string::npos)
            {
                writeCanData(writer, *request);
                writer.end(data);
            }
            writer.end(linkInfo);
        }
    }
    // Written last, since the total length is known only now: 32 bytes when request is null.
    // NLM_F_ACK makes the kernel answer a success too, which readAcknowledgement waits for.
    const nlmsghdr header{static_cast<std::uint32_t>(writer.offset()), RTM_NEWLINK,
        static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK), 0, 0};
    std::memcpy(message.data(), &header, sizeof header);
    message.resize(writer.offset());
    return true;
}

Progress readLinkReply(const std::uint8_t* data, std::size_t size, ReadKind kind, const char* name, void* result)
{
    bool done = false;
    std::size_t offset = 0;
    while (size - offset >= NLMSG_HDRLEN)
    {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - offset)
            return fail(EPROTO);
        const std::uint8_t* body = data + offset + NLMSG_HDRLEN;
        const std::size_t bodySize = header.nlmsg_len - NLMSG_HDRLEN;
        // The end marker does not stop the walk; only if no matching link turns up does it make
        // the result ENODATA instead of More.
        if (header.nlmsg_type == NLMSG_DONE)
            done = true;
        else if (header.nlmsg_type == NLMSG_ERROR)
        {
            // The kernel refused the request: nothing else will come.
            int code = 0;
            if (bodySize < sizeof code)
                return fail(EPROTO);
            std::memcpy(&code, body, sizeof code);
            // The kernel sends negative errno values: -19 becomes 19, ENODEV. A code of 0 is a
            // bare acknowledgement without the value asked for, and INT_MIN has no positive
            // counterpart, so both become EPROTO.
            return fail(code < 0 && code != INT_MIN ? -code : EPROTO);
        }
        else if (header.nlmsg_type == RTM_NEWLINK)
        {
            const Progress progress = readNewLink(body, bodySize, kind, name, result);
            if (progress != Progress::More)
                return progress;
        }
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= size - offset)
            break;
        offset += step;
    }
    return done ? fail(ENODATA) : Progress::More;
}

Progress readAcknowledgement(const std::uint8_t* data, std::size_t size)
{
    std::size_t offset = 0;
    while (size - offset >= NLMSG_HDRLEN)
    {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - offset)
            return fail(EPROTO);
        if (header.nlmsg_type == NLMSG_ERROR)
        {
            // Here the whole nlmsgerr is required, the code and the header of the request it
            // answers: 4 + 16 = 20 bytes.
            if (header.nlmsg_len - NLMSG_HDRLEN < sizeof(nlmsgerr))
                return fail(EPROTO);
            int code = 0;
            std::memcpy(&code, data + offset + NLMSG_HDRLEN, sizeof code);
            if (code > 0 || code == INT_MIN)
                return fail(EPROTO);
            // Success also writes errno, to 0; a code of -16 gives EBUSY and Failed.
            errno = -code;
            return code == 0 ? Progress::Succeeded : Progress::Failed;
        }
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= size - offset)
            break;
        offset += step;
    }
    return Progress::More;
}

} // namespace canlink
