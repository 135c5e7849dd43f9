#include "console/task_record_text.h"

#include <array>
#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "runtime/json.h"
#include "runtime/json_string.h"

namespace console {

namespace {

using ptree = boost::property_tree::ptree;

// Nesting beyond this goes through the tree (which has no such limit).
constexpr int kMaxDepth = 64;

// Thrown inside the single pass for anything it leaves to the tree.
struct NeedsTree {};

// The four row keys in the order they are put over the record.
constexpr int kRowKeyCount = 4;
const char* const kRowKeyNames[kRowKeyCount] = {"id", "agent_id", "agent_task_id", "modified"};

// The row's values in the order of kRowKeyNames.
std::array<const std::string*, kRowKeyCount> row_key_values(const TaskRecordText::RowKeys& keys)
{
    return {&keys.id, &keys.agent_id, &keys.agent_task_id, &keys.modified};
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A leaf as the writer puts it (bare words and numbers as member values,
// the empty member value as null).
void put_leaf(std::string& out, std::string_view data, bool member)
{
    runtime::append_json_leaf(out, data, member);
}

// One pass over the stored record, reading it as the tree reader does and
// writing what the tree writer would.
class Pass {
public:
    Pass(std::string_view text, std::string& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    // Every record of a push (an object keyed by agent task id), each as
    // the writer writes that record alone.
    void push(std::vector<TaskRecordText::Stored>& records)
    {
        begin();
        expect('{');
        skip_ws();
        if (!have('}')) {
            do {
                skip_ws();
                TaskRecordText::Stored record;
                record.agent_task_id = read_string();
                if (record.agent_task_id.empty())
                    throw NeedsTree{};
                skip_ws();
                expect(':');
                alone(record);
                records.push_back(std::move(record));
                skip_ws();
            } while (have(','));
            expect('}');
        }
        end();
    }

    // The whole record with keys put over it; finished as the tree reads it.
    void element(const TaskRecordText::RowKeys& keys, std::string& finished)
    {
        RowKeysPut row{row_key_values(keys), {false, false, false, false}};
        bool finished_seen = false;
        finished = "null";
        begin();
        expect('{');
        out_ += '{';
        bool first = true;
        skip_ws();
        if (!have('}')) {
            do {
                member_key(first);
                // The tree finds the first "finished" of the record.
                const bool is_finished = !finished_seen && key_ == "finished";
                finished_seen = finished_seen || is_finished;
                element_value(row, is_finished ? &finished : nullptr);
                skip_ws();
            } while (have(','));
            expect('}');
        }
        put_missing_row_keys(row, first);
        out_ += '}';
        end();
    }

private:
    // First members of an object whose values are read as well as written.
    struct Watch {
        static constexpr int count = 2;
        const char* names[count];
        std::string* values[count];
        bool seen[count];

        // Where the value of a member named key goes: the first member of
        // each watched name only, as the tree's look-up finds it.
        std::string* capture(const std::string& key)
        {
            for (int w = 0; w < count; ++w) {
                if (!seen[w] && key == names[w]) {
                    seen[w] = true;
                    return values[w];
                }
            }
            return nullptr;
        }
    };

    // The row's values, and which of them a member of the record took.
    struct RowKeysPut {
        std::array<const std::string*, kRowKeyCount> values;
        bool put[kRowKeyCount];
    };

    // A member of the element: the tree's put replaces the value of the
    // first member named as a row key, keeping its place; the others are
    // written as they are.
    void element_value(RowKeysPut& row, std::string* capture)
    {
        int row_key = -1;
        for (int k = 0; k < kRowKeyCount; ++k) {
            if (!row.put[k] && key_ == kRowKeyNames[k])
                row_key = k;
        }
        const std::size_t mark = out_.size();
        const Kind kind = value(1, true, capture);
        if (row_key < 0)
            return;
        // A leaf, or an empty object or array (the tree holds it as an
        // empty leaf), takes the row's value; members under the key would
        // stay beside it in the tree.
        if (kind == Kind::filled)
            throw NeedsTree{};
        out_.resize(mark);
        put_leaf(out_, *row.values[row_key], true);
        row.put[row_key] = true;
    }

    // The row keys no member took go last, in their order, as the tree's put
    // appends them.
    void put_missing_row_keys(const RowKeysPut& row, bool& first)
    {
        for (int k = 0; k < kRowKeyCount; ++k) {
            if (row.put[k])
                continue;
            separate(first);
            out_ += '"';
            out_ += kRowKeyNames[k];
            out_ += "\":";
            put_leaf(out_, *row.values[k], true);
        }
    }

    // A comma before every member or element but the first.
    void separate(bool& first)
    {
        if (!first)
            out_ += ',';
        first = false;
    }

    // Reads a member's key into key_ and its colon, and writes both. An empty
    // key goes through the tree: its reader makes an object whose keys are
    // all empty an array.
    void member_key(bool& first)
    {
        skip_ws();
        key_ = read_string();
        if (key_.empty())
            throw NeedsTree{};
        skip_ws();
        expect(':');
        separate(first);
        out_ += '"';
        runtime::append_json_escaped(out_, key_, true);
        out_ += "\":";
    }

    void begin()
    {
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF)
            throw NeedsTree{};  // the reader skips a byte order mark
        skip_ws();
    }

    void end()
    {
        skip_ws();
        if (p_ != end_)
            throw NeedsTree{};
    }

    // One record of a push written alone: an object or array with members
    // is written with a line end; anything without members is no text at
    // all, and has no "started" or "finished".
    void alone(TaskRecordText::Stored& record)
    {
        out_.clear();
        skip_ws();
        Watch watch{{"started", "finished"}, {&record.started, &record.finished}, {false, false}};
        const bool has_members = p_ != end_ && (*p_ == '{' || *p_ == '[');
        const Kind kind = has_members ? container(1, false, *p_ == '{', &watch) : value(1, false, nullptr);
        if (kind == Kind::filled) {
            out_ += '\n';
            record.json = out_;
        } else {
            record.json.clear();
            record.started.clear();
            record.finished.clear();
        }
    }

    // What a value became in the tree: a leaf, an object or array without
    // members (an empty leaf), or one with members.
    enum class Kind { leaf, empty, filled };

    Kind value(int depth, bool member, std::string* capture)
    {
        if (depth > kMaxDepth)
            throw NeedsTree{};
        skip_ws();
        if (p_ == end_)
            throw NeedsTree{};
        const char c = *p_;
        if (c == '{' || c == '[') {
            if (capture)
                capture->clear();
            return container(depth, member, c == '{');
        }
        if (c == '"') {
            ++p_;
            leaf_ = read_string_body();
        } else if (c == 't') {
            word("true");
        } else if (c == 'f') {
            word("false");
        } else if (c == 'n') {
            word("null");
        } else {
            number();
        }
        if (capture)
            *capture = leaf_;
        put_leaf(out_, leaf_, member);
        return Kind::leaf;
    }

    Kind container(int depth, bool member, bool object, Watch* watch = nullptr)
    {
        const char close = object ? '}' : ']';
        ++p_;
        skip_ws();
        if (have(close)) {
            put_leaf(out_, "", member);
            return Kind::empty;
        }
        out_ += object ? '{' : '[';
        bool first = true;
        do {
            if (object) {
                member_key(first);
                value(depth + 1, true, watch ? watch->capture(key_) : nullptr);
            } else {
                separate(first);
                value(depth + 1, false, nullptr);
            }
            skip_ws();
        } while (have(','));
        expect(close);
        out_ += close;
        return Kind::filled;
    }

    void skip_ws()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool have(char c)
    {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (!have(c))
            throw NeedsTree{};
    }

    void word(const char* w)
    {
        std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::string_view want(w);
        if (rest.substr(0, want.size()) != want)
            throw NeedsTree{};
        p_ += want.size();
        leaf_.assign(want);
    }

    void digits()
    {
        while (p_ != end_ && is_digit(*p_))
            ++p_;
    }

    void number()
    {
        const char* start = p_;
        have('-');
        if (!have('0')) {
            if (p_ == end_ || *p_ < '1' || *p_ > '9')
                throw NeedsTree{};
            digits();
        }
        if (have('.')) {
            if (p_ == end_ || !is_digit(*p_))
                throw NeedsTree{};
            digits();
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !is_digit(*p_))
                throw NeedsTree{};
            digits();
        }
        leaf_.assign(start, p_);
    }

    std::string read_string()
    {
        expect('"');
        return read_string_body();
    }

    // The text of a string whose opening quote is read, decoded as the tree
    // reader decodes it; its closing quote is read too.
    std::string read_string_body()
    {
        std::string text;
        for (;;) {
            if (p_ == end_)
                throw NeedsTree{};
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return text;
            }
            if (c == '\\') {
                ++p_;
                escape(text);
            } else if (c < 0x20) {
                throw NeedsTree{};
            } else if (c <= 0x7F) {
                text += static_cast<char>(c);
                ++p_;
            } else {
                multibyte(text);
            }
        }
    }

    // A byte from 0x80 on starts a sequence the reader takes as it is,
    // checking only the lead byte and the count of trailing bytes.
    void multibyte(std::string& text)
    {
        const unsigned char lead = static_cast<unsigned char>(*p_);
        static const signed char trailing_of[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 3, -1};
        const int trailing = trailing_of[(lead & 0x7F) >> 3];
        if (trailing < 0)
            throw NeedsTree{};
        text += static_cast<char>(lead);
        ++p_;
        for (int i = 0; i < trailing; ++i) {
            if (p_ == end_ || (static_cast<unsigned char>(*p_) & 0xC0) != 0x80)
                throw NeedsTree{};
            text += *p_++;
        }
    }

    void escape(std::string& text)
    {
        if (p_ == end_)
            throw NeedsTree{};
        const char c = *p_++;
        switch (c) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': codepoint(text); break;
        default: throw NeedsTree{};
        }
    }

    unsigned hex_quad()
    {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_)
                throw NeedsTree{};
            const char c = *p_++;
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            if (digit < 0)
                throw NeedsTree{};
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    }

    void codepoint(std::string& text)
    {
        unsigned code = hex_quad();
        if ((code & 0xFC00) == 0xDC00)
            throw NeedsTree{};
        if ((code & 0xFC00) == 0xD800) {
            expect('\\');
            expect('u');
            const unsigned low = hex_quad();
            if ((low & 0xFC00) != 0xDC00)
                throw NeedsTree{};
            code = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
        }
        runtime::append_utf8(text, code);
    }

    const char* p_;
    const char* end_;
    std::string& out_;
    std::string key_;
    std::string leaf_;
};

}  // namespace

std::optional<std::vector<TaskRecordText::Stored>> TaskRecordText::pushed_directly(std::string_view push)
{
    std::vector<Stored> records;
    std::string scratch;
    try {
        Pass(push, scratch).push(records);
    } catch (const NeedsTree&) {
        return std::nullopt;
    }
    return records;
}

std::vector<TaskRecordText::Stored> TaskRecordText::pushed_tree(const ptree& records)
{
    std::vector<Stored> stored;
    stored.reserve(records.size());
    for (const auto& child : records) {
        const ptree& record = child.second;
        stored.push_back(Stored{child.first, runtime::ptree_to_json(record), record.get<std::string>("started", ""),
                                record.get<std::string>("finished", "")});
    }
    return stored;
}

std::optional<std::vector<TaskRecordText::Stored>> TaskRecordText::pushed(std::string_view push)
{
    if (std::optional<std::vector<Stored>> records = pushed_directly(push))
        return records;
    ptree tree;
    if (!runtime::read_json_text(push, &tree))
        return std::nullopt;
    return pushed_tree(tree);
}

std::optional<TaskRecordText::Element> TaskRecordText::element_directly(std::string_view stored,
                                                                       const RowKeys& keys)
{
    Element element;
    element.text.reserve(stored.size() + 96);
    try {
        Pass(stored, element.text).element(keys, element.finished);
    } catch (const NeedsTree&) {
        return std::nullopt;
    }
    return element;
}

TaskRecordText::Element TaskRecordText::element_through_tree(const std::optional<std::string_view>& stored,
                                                             const RowKeys& keys)
{
    ptree object;
    if (stored) {
        std::istringstream in{std::string(*stored)};
        try {
            boost::property_tree::read_json(in, object);
        } catch (const std::exception&) {
            object.clear();  // not JSON: the four row keys only
        }
    }
    const auto values = row_key_values(keys);
    for (int k = 0; k < kRowKeyCount; ++k)
        object.put(ptree::path_type(kRowKeyNames[k], '\0'), *values[k]);
    Element element;
    element.finished = object.get<std::string>("finished", "null");
    element.text = runtime::json_value_text(object);
    return element;
}

TaskRecordText::Element TaskRecordText::element(const std::optional<std::string_view>& stored, const RowKeys& keys)
{
    if (std::optional<Element> element = element_directly(stored ? *stored : std::string_view("{}"), keys))
        return std::move(*element);
    return element_through_tree(stored, keys);
}

}  // namespace console
