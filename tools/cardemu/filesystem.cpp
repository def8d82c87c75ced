/*
 * Keeps the card's files as a tree owned from the MF downwards and translates between nodes and
 * their FCP encoding. Each parent owns its children through unique_ptr, while the parent pointers
 * are plain back links used to climb for paths and ancestry. A new file goes from nodeFromFcp,
 * which leaves it detached, through add, which links it in; fcpOf describes a node in the same
 * tags.
 */
#include "cardemu/filesystem.h"

#include <algorithm>

namespace cardemu {

// Looks at direct children only; if two share a FID, the one added first is found.
Node *Node::child(std::uint16_t id) const
{
    for (const auto &c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

// The index must be one of the ac positions, 0 to 7, as the access is not range-checked.
std::uint8_t Node::condition(int index) const
{
    return sec.size() == 8 ? sec[static_cast<std::size_t>(index)] : ac::always;
}

Bytes Node::path() const
{
    Bytes out;
    // Climbs towards the root, putting each FID in front with its high byte first. The MF has no
    // parent and is left out: EF 4401 in DF 5015 gives 50 15 44 01, and the MF itself gives an
    // empty path.
    for (const Node *n = this; n && n->parent; n = n->parent) {
        out.insert(out.begin(), static_cast<std::uint8_t>(n->fid & 0xFF));
        out.insert(out.begin(), static_cast<std::uint8_t>(n->fid >> 8));
    }
    return out;
}

FileSystem::FileSystem() : mf_(std::make_unique<Node>())
{
    mf_->fid = mfId;
    mf_->isDf = true;
}

// Depth-first search that tests a node before its children, so an outer DF wins over an inner one
// with the same name. Nodes without a name never match.
static Node *findName(Node &n, const Bytes &name)
{
    if (n.isDf && !n.name.empty() && n.name == name)
        return &n;
    for (auto &c : n.children)
        if (Node *hit = findName(*c, name))
            return hit;
    return nullptr;
}

Node *FileSystem::findByName(const Bytes &name) { return findName(*mf_, name); }

Node *FileSystem::walk(Node &from, const Bytes &path)
{
    if (path.size() % 2 != 0)
        return nullptr;
    Node *at = &from;
    for (std::size_t i = 0; i < path.size(); i += 2) {
        std::uint16_t id = static_cast<std::uint16_t>(path[i] << 8 | path[i + 1]);
        // Only the first FID can jump to the MF; 3F00 later in the path is looked up as an
        // ordinary child. An empty path returns the starting node.
        if (i == 0 && id == mfId) {
            at = mf_.get();
            continue;
        }
        if (!at->isDf)
            return nullptr;
        at = at->child(id);
        if (!at)
            return nullptr;
    }
    return at;
}

// Takes ownership. Nodes live on the heap, so pointers to them stay valid when the children vector
// grows. Duplicate FIDs are not checked here.
Node &FileSystem::add(Node &parent, std::unique_ptr<Node> node)
{
    node->parent = &parent;
    parent.children.push_back(std::move(node));
    return *parent.children.back();
}

// Destroys the node with its whole subtree, so pointers into it must be dropped; contains can find
// them, but only before this call.
void FileSystem::remove(Node &node)
{
    Node *parent = node.parent;
    if (!parent)
        return; // the MF stays
    auto &kids = parent->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [&](const auto &c) { return c.get() == &node; }),
               kids.end());
}

// A node counts as containing itself, and a null node is contained in nothing.
bool FileSystem::contains(const Node &ancestor, const Node *node) const
{
    for (; node; node = node->parent)
        if (node == &ancestor)
            return true;
    return false;
}

static void putTlv(Bytes &out, std::uint8_t tag, const Bytes &value)
{
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes fcpOf(const Node &node)
{
    Bytes body;
    if (!node.isDf)
        putTlv(body, 0x80, {static_cast<std::uint8_t>(node.data.size() >> 8),
                            static_cast<std::uint8_t>(node.data.size())});
    putTlv(body, 0x82, {static_cast<std::uint8_t>(node.isDf ? 0x38 : 0x01)});
    putTlv(body, 0x83, {static_cast<std::uint8_t>(node.fid >> 8), static_cast<std::uint8_t>(node.fid)});
    if (!node.name.empty())
        putTlv(body, 0x84, node.name);
    if (!node.sec.empty())
        putTlv(body, 0x86, node.sec);
    putTlv(body, 0x8A, {0x05}); // operational, activated
    // The body length is taken before the two header bytes are inserted, so it does not count
    // them.
    body.insert(body.begin(), {0x62, static_cast<std::uint8_t>(body.size())});
    return body;
}

// Requires a FID and a type, in either order. The result has no parent until it is added to the
// tree.
std::optional<Node> nodeFromFcp(const Bytes &fcp)
{
    if (fcp.size() < 2 || (fcp[0] != 0x62 && fcp[0] != 0x6F) || fcp[1] + 2u != fcp.size())
        return std::nullopt;
    Node n;
    bool haveFid = false, haveType = false;
    std::size_t size = 0;
    for (std::size_t i = 2; i < fcp.size();) {
        if (i + 2 > fcp.size())
            return std::nullopt;
        std::uint8_t tag = fcp[i];
        std::size_t len = fcp[i + 1];
        // Checked before the value is copied, so a length running past the end rejects the whole
        // FCP.
        if (i + 2 + len > fcp.size())
            return std::nullopt;
        Bytes v(fcp.begin() + static_cast<long>(i + 2), fcp.begin() + static_cast<long>(i + 2 + len));
        switch (tag) {
        case 0x80:
        case 0x81:
            size = 0;
            // Big-endian size: 01 2C gives 1 * 256 + 44 = 300 bytes.
            for (std::uint8_t b : v)
                size = size << 8 | b;
            break;
        case 0x82:
            if (v.empty())
                return std::nullopt;
            // All three bits of 38 must be set for a DF; 01, a transparent EF, has none of them.
            n.isDf = (v[0] & 0x38) == 0x38;
            haveType = true;
            break;
        case 0x83:
            if (len != 2)
                return std::nullopt;
            n.fid = static_cast<std::uint16_t>(v[0] << 8 | v[1]);
            haveFid = true;
            break;
        case 0x84:
            n.name = v;
            break;
        case 0x86:
            n.sec = v;
            break;
        default:
            break; // proprietary attributes are not needed
        }
        i += 2 + len;
    }
    if (!haveFid || !haveType)
        return std::nullopt;
    // Waits until the loop ends because the size may come before the type. A DF ignores the size.
    if (!n.isDf)
        n.data.assign(size, 0x00); // a new EF reads as zeros, as on a real card
    return n;
}

} // namespace cardemu
