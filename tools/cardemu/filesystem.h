#pragma once
// The card's file tree: DFs and transparent EFs, each with the eight security condition bytes
// OpenSC's isoApplet driver sends on creation and reads back from the FCP.
#include "cardemu/bytes.h"

#include <memory>
#include <optional>
#include <vector>

namespace cardemu {

constexpr std::uint16_t mfId = 0x3F00;

// Positions in the security attribute (byte 0 is the 0xFF "one byte per operation" marker).
namespace ac {
constexpr int deleteSelf = 1;
constexpr int write = 5, createDf = 5;
constexpr int update = 6, createEf = 6;
constexpr int read = 7, deleteChild = 7;
constexpr std::uint8_t always = 0x00, pin = 0x90, never = 0xFF;
} // namespace ac

struct Node {
    std::uint16_t fid = 0;
    bool isDf = false;
    Bytes name; // DF name (AID), may be empty
    Bytes sec;  // 8 condition bytes, or empty for no restriction
    Bytes data; // EF content
    Node *parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;

    Node *child(std::uint16_t id) const;
    // The condition for an operation; no attribute means no restriction.
    std::uint8_t condition(int index) const;
    // FIDs from below the MF down to this node.
    Bytes path() const;
};

class FileSystem {
public:
    FileSystem();
    Node &mf() { return *mf_; }
    const Node &mf() const { return *mf_; }

    Node *findByName(const Bytes &name);
    // Walks a sequence of FIDs down from a DF; a leading 3F00 means the MF.
    Node *walk(Node &from, const Bytes &path);
    Node &add(Node &parent, std::unique_ptr<Node> node);
    void remove(Node &node);
    bool contains(const Node &ancestor, const Node *node) const;

private:
    std::unique_ptr<Node> mf_;
};

// The FCP the card answers a SELECT with (tag 62).
Bytes fcpOf(const Node &node);

// A file as described by the FCP of CREATE FILE; nothing when the FCP is malformed.
std::optional<Node> nodeFromFcp(const Bytes &fcp);

} // namespace cardemu
