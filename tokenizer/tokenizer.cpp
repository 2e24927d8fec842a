/*
 * Ties the stages together into text-to-ids and back. from_file, from_json and from_config each
 * feed the next, and the last builds the stages into an Impl that is const from then on. encode
 * checks the text, lets the added vocabulary take out its tokens and normalise the rest, cuts that
 * into pieces, runs the model on them and post-processes the ids. decode looks up each id's text
 * and passes the list through the decoder.
 */
#include "tokenizer/tokenizer.h"

#include "base/file.h"
#include "base/utf8.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/config.h"
#include "tokenizer/decoders.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/unicode.h"

namespace tokenizer {
namespace {

// Largest tokenizer file read; real ones are tens of megabytes.
constexpr size_t kMaxFileBytes = size_t{512} << 20;

// Edits `ids` in place; encode calls it once for the whole text, not once per piece.
void post_process(const PostProcessorConfig& p, std::vector<uint32_t>& ids) {
  using T = PostProcessorConfig::Type;
  switch (p.type) {
    case T::kTemplate: {
      // Built apart from `ids`, because a template may use the sequence more than once or put
      // tokens before it. Fixed id 1, the sequence and fixed id 2 turn {7, 8} into {1, 7, 8, 2}; a
      // template with no sequence item drops the input ids.
      std::vector<uint32_t> out;
      for (const auto& item : p.single) {
        if (item.is_sequence) {
          out.insert(out.end(), ids.begin(), ids.end());
        } else {
          out.insert(out.end(), item.ids.begin(), item.ids.end());
        }
      }
      ids = std::move(out);
      break;
    }
    case T::kBert:
    case T::kRoberta:
      // Empty input still gets both ids, giving {cls, sep}.
      ids.insert(ids.begin(), p.cls);
      ids.push_back(p.sep);
      break;
    case T::kByteLevel: break;
    case T::kSequence:
      // Children run in order on the same ids, so a later child also wraps what an earlier one
      // added.
      for (const auto& child : p.children) post_process(child, ids);
      break;
  }
}

// Takes a mutable reference because it moves the model's config out. `c.model` must not be read
// afterwards; the rest of `c` is untouched.
Result<std::unique_ptr<Model>> make_model(TokenizerConfig& c) {
  if (auto* u = std::get_if<UnigramConfig>(&c.model)) return make_unigram(std::move(*u));
  if (auto* b = std::get_if<BpeConfig>(&c.model)) return make_bpe(std::move(*b));
  if (auto* w = std::get_if<WordPieceConfig>(&c.model)) return make_word_piece(std::move(*w));
  // The fallback for the one remaining alternative. A new model type needs its own branch above,
  // or std::get throws here.
  return make_word_level(std::move(std::get<WordLevelConfig>(c.model)));
}

}  // namespace

// Only the model is required. The normalizer, pre-tokenizer and decoder may be null and the
// post-processor unset, so code using them has to test first.
struct Tokenizer::Impl {
  std::unique_ptr<Model> model;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Decoder> decoder;
  std::optional<PostProcessorConfig> post_processor;
  AddedVocabulary added;
};

Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here, where Impl is complete, as unique_ptr needs
// that to delete it. A moved-from Tokenizer has a null impl_, so it may only be destroyed or
// assigned to.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  auto data = base::read_file(path, kMaxFileBytes);
  if (!data.ok()) {
    const base::FileError& e = data.error();
    // Excess size is reported as an invalid file; other read failures become I/O errors that tell
    // opening from reading.
    if (e.kind == base::FileError::Kind::kTooLarge)
      return base::unexpected(Error::invalid_file("the tokenizer file is larger than 512 MiB"));
    return base::unexpected(Error::io(std::string(e.opened() ? "cannot read the tokenizer file: "
                                                             : "cannot open the tokenizer file: ") +
                                      e.message()));
  }
  return from_json(*data);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  ASSIGN_OR_RETURN(TokenizerConfig config, parse_config(json_text));
  return from_config(std::move(config));
}

Result<Tokenizer> Tokenizer::from_config(TokenizerConfig c) {
  auto impl = std::make_unique<Impl>();
  ASSIGN_OR_RETURN(impl->model, make_model(c));
  if (c.normalizer) {
    ASSIGN_OR_RETURN(impl->normalizer, make_normalizer(*c.normalizer));
  }
  if (c.pre_tokenizer) {
    ASSIGN_OR_RETURN(impl->pre_tokenizer, make_pre_tokenizer(*c.pre_tokenizer));
  }
  if (c.decoder) {
    ASSIGN_OR_RETURN(impl->decoder, make_decoder(*c.decoder));
  }
  impl->post_processor = std::move(c.post_processor);
  // Has to come last: it needs the finished model and normalizer, which is null when none is
  // configured.
  ASSIGN_OR_RETURN(impl->added, AddedVocabulary::create(c.added_tokens, *impl->model, impl->normalizer.get()));
  return Tokenizer(std::move(impl));
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Tested before the UTF-8 check so that oversized text is refused without being scanned.
  if (text.size() > kMaxTextBytes) {
    return base::unexpected(Error::invalid_input("text of " + std::to_string(text.size()) +
                                                 " bytes is longer than the tokenizer's limit of " +
                                                 std::to_string(kMaxTextBytes)));
  }
  // Later steps walk the text by the length its lead bytes announce, so malformed input is stopped
  // here.
  if (!base::utf8::is_valid(text)) return base::unexpected(Error::invalid_input("text is not valid UTF-8"));
  const Impl& m = *impl_;
  ASSIGN_OR_RETURN(PreTokenizedString pre, m.added.extract_and_normalize(text, m.normalizer.get()));
  if (m.pre_tokenizer) RETURN_IF_ERROR(m.pre_tokenizer->pre_tokenize(pre));
  std::vector<uint32_t> ids;
  for (const auto& piece : pre.pieces()) {
    // A piece that already carries an id bypasses the model; ids stay in text order because both
    // branches add to the same vector.
    if (piece.token_id) {
      ids.push_back(*piece.token_id);
    } else {
      RETURN_IF_ERROR(m.model->tokenize(piece.text.get(), ids));
    }
  }
  if (add_special_tokens && m.post_processor) post_process(*m.post_processor, ids);
  return ids;
}

Result<std::string> Tokenizer::decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const {
  const Impl& m = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    std::string_view t;
    // Added tokens are asked first, so they win when the model knows the same id. token_to_id and
    // id_to_token keep the same order.
    if (const AddedToken* a = m.added.find_id(id)) {
      t = a->content;
    } else if (auto s = m.model->id_to_token(id)) {
      t = *s;
    } else {
      continue;  // unknown ids contribute nothing
    }
    // Tests the text, not the id, so a model token spelled like a special token is skipped too.
    if (skip_special_tokens && m.added.is_special(t)) continue;
    tokens.emplace_back(t);
  }
  if (!m.decoder) {
    std::string out;
    // Skipped and unknown ids never entered `tokens`, so they leave no double spaces.
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out.push_back(' ');
      out += tokens[i];
    }
    return out;
  }
  ASSIGN_OR_RETURN(std::vector<std::string> parts, m.decoder->decode_chain(std::move(tokens)));
  std::string out;
  // Joined without a separator; with a decoder, any spacing has to come from its parts.
  for (const auto& p : parts) out += p;
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const AddedToken* a = impl_->added.find_id(id)) return a->content;
  if (auto s = impl_->model->id_to_token(id)) return std::string(*s);
  return std::nullopt;
}

// The larger of the two id ends, not a sum or a count of tokens: ends of 100 and 103 give 103.
uint64_t Tokenizer::vocab_size() const { return std::max(impl_->model->id_end(), impl_->added.id_end()); }

}  // namespace tokenizer
