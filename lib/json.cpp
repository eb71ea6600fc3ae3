#include "json.h"
#include "defines.h"
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <mutex>
#include <new>
#include <ostream>
#include <pthread.h>

namespace JSON{
  struct Member{
    std::string key;
    Value val;
  };

  // Child pointers [head, tail) of a block of cap, behind this header; room
  // in front makes insertion at both ends amortised constant time.
  template <typename T> struct Slots{
    size_t head, tail, cap;
    size_t pooled; // 0 from operator new, else the pool's slot class + 1
    std::string *frame; // an object's cached packed frame (packed form), or null
    T **at(){return reinterpret_cast<T **>(this + 1);}
    T *const *at() const{return reinterpret_cast<T *const *>(this + 1);}
    T **begin(){return at() + head;}
    T **end(){return at() + tail;}
    T *const *begin() const{return at() + head;}
    T *const *end() const{return at() + tail;}
    size_t size() const{return tail - head;}
    T *operator[](size_t i) const{return at()[head + i];}
    T *front() const{return at()[head];}
    T *back() const{return at()[tail - 1];}
  };

  // ---- node pools ----
  //
  // Elements, members, string payloads and small child blocks are taken
  // from per-thread pools: 64 KiB chunks cut into equal slots, each chunk
  // with its own free list and count of live slots, handed back once its
  // last slot is freed. A slot freed on another
  // thread is pushed onto the owning pool's inbox, which the owner takes in
  // when it runs out of room. When a thread ends, its pool is orphaned: its
  // inbox is closed and later frees take the pool's lock; the last one
  // deletes the pool.
  namespace{
    const size_t CHUNK_BYTES = 65536;
    struct FreeSlot{
      FreeSlot *next;
    };
    struct Pool;
    struct Chunk{
      Pool *owner;
      uint32_t cls;
      uint32_t live;
      FreeSlot *free;
      char *bump; // the first slot never handed out
      char *end;
      Chunk *prev, *next; // in the class's list of chunks with room, the current one excepted
      bool listed;
    };
    const size_t CHUNK_HEAD = (sizeof(Chunk) + 63) & ~(size_t)63;
    // Values, members, strings, and small blocks of child pointers (5 and 13 children).
    const size_t SLOT_SIZE[5] = {sizeof(Value), sizeof(Member), sizeof(std::string),
                                 sizeof(Slots<Value>) + 5 * sizeof(void *), sizeof(Slots<Value>) + 13 * sizeof(void *)};
    enum SlotClass : uint32_t{VALUE_SLOT, MEMBER_SLOT, STRING_SLOT, SMALL_BLOCK, BLOCK, SLOT_CLASSES};

    struct SizeClass{
      Chunk *cur = nullptr;
      Chunk *room = nullptr;
    };
    struct Pool{
      SizeClass cls[SLOT_CLASSES];
      size_t live = 0;
      std::atomic<FreeSlot *> inbox{nullptr};
      std::mutex orphanLock;
      // The printers' output buffer, kept between prints up to PRINT_KEEP.
      char *printBuf = nullptr;
      size_t printCap = 0;
    };
    // The inbox of a pool whose thread has ended.
    FreeSlot *const ORPHANED = reinterpret_cast<FreeSlot *>(uintptr_t(1));

    // Plain TLS: trivially destructible, so frees during exit stay valid.
    __thread Pool *threadPool = nullptr;
    pthread_key_t poolKey;

    Chunk *chunkOf(void *slot){
      return reinterpret_cast<Chunk *>(reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t)(CHUNK_BYTES - 1));
    }

    void unlinkChunk(SizeClass &s, Chunk *c){
      if (c->prev){
        c->prev->next = c->next;
      }else{
        s.room = c->next;
      }
      if (c->next){c->next->prev = c->prev;}
      c->prev = c->next = nullptr;
      c->listed = false;
    }

    void linkChunk(SizeClass &s, Chunk *c){
      c->prev = nullptr;
      c->next = s.room;
      if (s.room){s.room->prev = c;}
      s.room = c;
      c->listed = true;
    }

    Chunk *newChunk(Pool *p, uint32_t cls){
      char *m = static_cast<char *>(::operator new(CHUNK_BYTES, std::align_val_t(CHUNK_BYTES)));
      Chunk *c = reinterpret_cast<Chunk *>(m);
      c->owner = p;
      c->cls = cls;
      c->live = 0;
      c->free = nullptr;
      c->bump = m + CHUNK_HEAD;
      c->end = c->bump + (CHUNK_BYTES - CHUNK_HEAD) / SLOT_SIZE[cls] * SLOT_SIZE[cls];
      c->prev = c->next = nullptr;
      c->listed = false;
      return c;
    }

    void releaseChunk(Chunk *c){::operator delete(c, std::align_val_t(CHUNK_BYTES));}

    // By the owning thread, or under the lock of an orphaned pool.
    void freeLocal(Pool *p, Chunk *c, void *slot){
      FreeSlot *f = static_cast<FreeSlot *>(slot);
      f->next = c->free;
      c->free = f;
      --c->live;
      --p->live;
      SizeClass &s = p->cls[c->cls];
      if (c == s.cur){return;}
      if (!c->live){
        if (c->listed){unlinkChunk(s, c);}
        releaseChunk(c);
      }else if (!c->listed){
        linkChunk(s, c);
      }
    }

    void takeInbox(Pool *p, FreeSlot *l){
      while (l){
        FreeSlot *n = l->next;
        freeLocal(p, chunkOf(l), l);
        l = n;
      }
    }

    void deletePool(Pool *p){
      p->~Pool();
      free(p);
    }

    void orphanPool(void *arg){
      Pool *p = static_cast<Pool *>(arg);
      if (threadPool == p){threadPool = nullptr;}
      free(p->printBuf);
      p->printBuf = nullptr;
      bool dead;
      {
        std::lock_guard<std::mutex> g(p->orphanLock);
        takeInbox(p, p->inbox.exchange(ORPHANED, std::memory_order_acquire));
        for (SizeClass &s : p->cls){
          Chunk *c = s.cur;
          s.cur = nullptr;
          if (c && !c->live){releaseChunk(c);}
        }
        dead = !p->live;
      }
      if (dead){deletePool(p);}
    }

    Pool *newPool(){
      static const bool keyed = pthread_key_create(&poolKey, orphanPool) == 0;
      // Not from operator new: a string value's first use would count as an allocation.
      void *m = malloc(sizeof(Pool));
      if (!m){
        FAIL_MSG("Out of memory for a JSON value pool");
        abort();
      }
      Pool *p = new (m) Pool();
      // Without the key the pool outlives its thread: slots freed elsewhere
      // then wait in its inbox, which nobody takes in.
      if (!keyed || pthread_setspecific(poolKey, p)){WARN_MSG("JSON value pool cannot watch its thread's end");}
      threadPool = p;
      return p;
    }

    void *allocSlot(uint32_t cls);

    void *allocSlow(uint32_t cls){
      Pool *p = threadPool ? threadPool : newPool();
      if (p->inbox.load(std::memory_order_relaxed)){
        takeInbox(p, p->inbox.exchange(nullptr, std::memory_order_acquire));
      }
      SizeClass &s = p->cls[cls];
      Chunk *c = s.cur;
      if (!c || (!c->free && c->bump == c->end)){
        // A full current chunk is left out of every list until a slot in it is freed.
        if (s.room){
          c = s.room;
          unlinkChunk(s, c);
        }else{
          c = newChunk(p, cls);
        }
        s.cur = c;
      }
      return allocSlot(cls);
    }

    inline void *allocSlot(uint32_t cls){
      Pool *p = threadPool;
      if (p){
        Chunk *c = p->cls[cls].cur;
        if (c){
          void *r;
          if (c->free){
            r = c->free;
            c->free = c->free->next;
          }else if (c->bump != c->end){
            r = c->bump;
            c->bump += SLOT_SIZE[cls];
          }else{
            return allocSlow(cls);
          }
          ++c->live;
          ++p->live;
          return r;
        }
      }
      return allocSlow(cls);
    }

    inline void freeSlot(void *slot){
      Chunk *c = chunkOf(slot);
      Pool *p = c->owner;
      if (p == threadPool){
        freeLocal(p, c, slot);
        return;
      }
      FreeSlot *f = static_cast<FreeSlot *>(slot);
      FreeSlot *h = p->inbox.load(std::memory_order_relaxed);
      do{
        if (h == ORPHANED){
          bool dead;
          {
            std::lock_guard<std::mutex> g(p->orphanLock);
            freeLocal(p, c, slot);
            dead = !p->live;
          }
          if (dead){deletePool(p);}
          return;
        }
        f->next = h;
      }while (!p->inbox.compare_exchange_weak(h, f, std::memory_order_release, std::memory_order_relaxed));
    }

    Value *newValue(){return new (allocSlot(VALUE_SLOT)) Value();}
    // A null, bool or number owns nothing: its slot is freed without the
    // call into the destructor, which most leaves of a document would pay.
    inline bool ownsMemory(const Value &v){return v.kind() >= KIND_STRING && v.kind() <= KIND_OBJECT;}
    void deleteValue(Value *v){
      if (ownsMemory(*v)){v->~Value();}
      freeSlot(v);
    }
    Member *newMember(){return new (allocSlot(MEMBER_SLOT)) Member();}
    void deleteMember(Member *m){
      if (ownsMemory(m->val)){m->val.~Value();}
      m->key.~basic_string();
      freeSlot(m);
    }
    std::string *newString(){return new (allocSlot(STRING_SLOT)) std::string();}
    void deleteString(std::string *s){
      s->~basic_string();
      freeSlot(s);
    }
    void deleteNode(Value *v){deleteValue(v);}
    void deleteNode(Member *m){deleteMember(m);}

    // ---- child pointer blocks ----
    // Blocks that grow one child at a time come from operator new; blocks
    // made at their final size (makeFixedSlots) mostly from the pool.

    template <typename T> Slots<T> *makeSlots(size_t cap, size_t head){
      Slots<T> *s = static_cast<Slots<T> *>(::operator new(sizeof(Slots<T>) + cap * sizeof(T *)));
      s->head = s->tail = head;
      s->cap = cap;
      s->pooled = 0;
      s->frame = nullptr;
      return s;
    }

    // A block of exactly n, from the pool when small: parsed and copied
    // containers, which mostly stay as they are made.
    template <typename T> Slots<T> *makeFixedSlots(size_t n){
      uint32_t cls = n <= 5 ? SMALL_BLOCK : (n <= 13 ? BLOCK : SLOT_CLASSES);
      if (cls == SLOT_CLASSES){return makeSlots<T>(n, 0);}
      Slots<T> *s = static_cast<Slots<T> *>(allocSlot(cls));
      s->head = s->tail = 0;
      s->cap = cls == SMALL_BLOCK ? 5 : 13;
      s->pooled = cls + 1;
      s->frame = nullptr;
      return s;
    }

    template <typename T> void releaseSlots(Slots<T> *s){
      delete s->frame;
      if (s->pooled){
        freeSlot(s);
      }else{
        ::operator delete(s);
      }
    }

    // Moves the pointers into a new block with front free slots before them
    // and at least back free slots after them.
    template <typename T> void reshape(Slots<T> *&s, size_t front, size_t back){
      size_t n = s->size();
      Slots<T> *b = makeSlots<T>(front + n + back, front);
      if (n){memcpy(b->at() + front, s->begin(), n * sizeof(T *));}
      b->tail = front + n;
      b->frame = s->frame;
      s->frame = nullptr;
      releaseSlots(s);
      s = b;
    }

    template <typename T> void pushBackSlot(Slots<T> *&s, T *x){
      if (!s){
        s = makeSlots<T>(4, 0);
      }else if (s->tail == s->cap){
        size_t n = s->size();
        reshape(s, 0, n < 4 ? 4 : n);
      }
      s->at()[s->tail++] = x;
    }

    template <typename T> void pushFrontSlot(Slots<T> *&s, T *x){
      if (!s){
        s = makeSlots<T>(4, 4);
      }else if (!s->head){
        size_t n = s->size();
        reshape(s, n < 4 ? 4 : n, s->cap - s->tail);
      }
      s->at()[--s->head] = x;
    }

    template <typename T> void insertSlot(Slots<T> *&s, size_t i, T *x){
      if (!s || i == s->size()){
        pushBackSlot(s, x);
        return;
      }
      if (!i){
        pushFrontSlot(s, x);
        return;
      }
      if (s->tail == s->cap){
        size_t n = s->size();
        reshape(s, 0, n);
      }
      T **p = s->begin() + i;
      memmove(p + 1, p, (s->end() - p) * sizeof(T *));
      *p = x;
      ++s->tail;
    }

    // Deletes and removes the children [i, i + n).
    template <typename T> void eraseSlots(Slots<T> *s, size_t i, size_t n){
      if (!n){return;}
      T **p = s->begin() + i;
      for (size_t k = 0; k < n; ++k){deleteNode(p[k]);}
      if (!i){
        s->head += n;
      }else{
        memmove(p, p + n, (s->end() - p - n) * sizeof(T *));
        s->tail -= n;
      }
      if (s->head == s->tail){s->head = s->tail = 0;}
    }

    template <typename T> void appendSlots(Slots<T> *&s, T *const *src, size_t n){
      if (!s){
        s = makeFixedSlots<T>(n);
      }else if (s->cap - s->tail < n){
        reshape(s, 0, n);
      }
      memcpy(s->end(), src, n * sizeof(T *));
      s->tail += n;
    }

    // The children are where the parse put them, mostly in order but far
    // from the cache: each is fetched while the one before it is freed.
    template <typename T> void freeSlots(Slots<T> *s){
      T **p = s->begin(), **e = s->end();
      for (; p != e; ++p){
        if (p + 2 < e){__builtin_prefetch(p[2]);}
        deleteNode(*p);
      }
      releaseSlots(s);
    }

    int compareKey(const std::string &a, const char *b, size_t bl){
      size_t n = a.size() < bl ? a.size() : bl;
      int r = n ? memcmp(a.data(), b, n) : 0;
      if (r){return r;}
      return a.size() < bl ? -1 : (a.size() > bl ? 1 : 0);
    }

    // Byte-wise order; most keys differ in their first byte.
    inline bool keyLess(const std::string &a, const std::string &b){
      if (!a.empty() && !b.empty() && a[0] != b[0]){return (unsigned char)a[0] < (unsigned char)b[0];}
      return a < b;
    }

    // The first eight bytes of a key, zero-padded, most significant first.
    // The buffer holds capacity() + 1 bytes, so one 8-byte load is in bounds
    // whenever the capacity reaches 7 (always, with a short-string buffer);
    // the bytes past the key are masked off.
    inline uint64_t keyPrefix(const std::string &key){
      size_t n = key.size();
      uint64_t x = 0;
      if (key.capacity() >= 7){
        memcpy(&x, key.data(), 8);
        if (n < 8){x &= (1ULL << (8 * n)) - 1;}
      }else{
        memcpy(&x, key.data(), n);
      }
      return __builtin_bswap64(x);
    }

    // Index of the first member whose key is not below key.
    size_t lowerBound(const Slots<Member> *s, const char *key, size_t len){
      size_t lo = 0, hi = s->size();
      while (lo < hi){
        size_t mid = (lo + hi) / 2;
        if (compareKey((*s)[mid]->key, key, len) < 0){
          lo = mid + 1;
        }else{
          hi = mid;
        }
      }
      return lo;
    }

    bool isText(uint32_t k){return k == KIND_STRING || k == KIND_BYTESTRING;}
  }// namespace

  // Process-wide values; never freed, so references to them stay valid until exit.
  static const Value &sharedEmpty(){
    static const Value *v = new Value();
    return *v;
  }
  static Value &sharedNull(){
    static Value *v = new Value();
    v->makeNull();
    return *v;
  }
  static const std::string &emptyString(){
    static const std::string *s = new std::string();
    return *s;
  }

  // ---- construction, reset, copy ----


  Value::Value() : myKind(KIND_EMPTY){u.i = 0;}

  Value::Value(const Value &rhs) : Value(){copyFrom(rhs, nullptr);}

  Value::Value(Value &&rhs) noexcept : Value(){takeFrom(rhs);}

  Value::Value(bool val) : Value(){*this = val;}
  Value::Value(int val) : Value(){*this = val;}
  Value::Value(unsigned int val) : Value(){*this = val;}
  Value::Value(long val) : Value(){*this = val;}
  Value::Value(unsigned long val) : Value(){*this = val;}
  Value::Value(long long val) : Value(){*this = val;}
  Value::Value(unsigned long long val) : Value(){*this = val;}
  Value::Value(double val) : Value(){*this = val;}
  Value::Value(const std::string &val) : myKind(KIND_STRING){u.s = new (allocSlot(STRING_SLOT)) std::string(val);}
  Value::Value(const char *val) : myKind(KIND_STRING){u.s = new (allocSlot(STRING_SLOT)) std::string(val ? val : "");}

  Value::Value(std::initializer_list<std::pair<const std::string, Value>> members) : Value(){
    reset(KIND_OBJECT);
    for (const auto &m : members){member(m.first) = m.second;}
  }

  Value::Value(std::initializer_list<Element> elements) : Value(){
    reset(KIND_ARRAY);
    for (const Element &e : elements){pushBack(e.val);}
  }

  Value::Value(const char *data, uint64_t len) : Value(){readBuffer(data, len);}
  Value::Value(std::istream &in) : Value(){readStream(in);}

  Value::~Value(){reset(KIND_EMPTY);}

  void Value::reset(ValueKind k){
    switch (myKind){
    case KIND_STRING:
    case KIND_BYTESTRING: deleteString(u.s); break;
    case KIND_ARRAY:
      if (u.arr){freeSlots(u.arr);}
      break;
    case KIND_OBJECT:
      if (u.obj){freeSlots(u.obj);}
      break;
    default: break;
    }
    u.i = 0;
    myKind = k;
    if (isText(k)){u.s = newString();}
  }

  void Value::makeNull(){reset(KIND_NULL);}

  // Expects a value that holds nothing.
  void Value::copyFrom(const Value &rhs, const std::set<std::string> *skipKeys){
    switch (rhs.myKind){
    case KIND_STRING:
    case KIND_BYTESTRING:
      reset(rhs.myKind);
      str() = rhs.str();
      return;
    case KIND_ARRAY:
      reset(KIND_ARRAY);
      if (rhs.u.arr && rhs.u.arr->size()){
        u.arr = makeFixedSlots<Value>(rhs.u.arr->size());
        for (const Value *c : *rhs.u.arr){
          Value *n = newValue();
          u.arr->at()[u.arr->tail++] = n;
          n->copyFrom(*c, skipKeys);
        }
      }
      return;
    case KIND_OBJECT:
      reset(KIND_OBJECT);
      if (rhs.u.obj && rhs.u.obj->size()){
        u.obj = makeFixedSlots<Member>(rhs.u.obj->size());
        for (const Member *c : *rhs.u.obj){
          if (skipKeys && skipKeys->count(c->key)){continue;}
          Member *m = newMember();
          u.obj->at()[u.obj->tail++] = m;
          m->key = c->key;
          m->val.copyFrom(c->val, skipKeys);
        }
      }
      return;
    default:
      myKind = rhs.myKind;
      u = rhs.u;
      return;
    }
  }

  // Moves rhs into this value, which holds nothing; rhs is left empty.
  void Value::takeFrom(Value &rhs) noexcept{
    myKind = rhs.myKind;
    u = rhs.u;
    rhs.myKind = KIND_EMPTY;
    rhs.u.i = 0;
  }

  void Value::swapWith(Value &rhs) noexcept{
    Value t;
    t.takeFrom(rhs);
    rhs.takeFrom(*this);
    takeFrom(t);
  }

  // Every assignment builds the new content before the old is freed, so a
  // value may be assigned from itself, an ancestor or a descendant.
  Value &Value::operator=(const Value &rhs){
    if (this == &rhs){return *this;}
    Value tmp(rhs);
    swapWith(tmp);
    return *this;
  }

  Value &Value::operator=(Value &&rhs) noexcept{
    if (this == &rhs){return *this;}
    Value tmp(std::move(rhs));
    swapWith(tmp);
    return *this;
  }

  Value &Value::operator=(bool val){
    reset(KIND_BOOL);
    u.i = val ? 1 : 0;
    return *this;
  }
  Value &Value::operator=(int val){return *this = (long long)val;}
  Value &Value::operator=(unsigned int val){return *this = (long long)val;}
  Value &Value::operator=(long val){return *this = (long long)val;}
  Value &Value::operator=(unsigned long val){return *this = (unsigned long long)val;}
  Value &Value::operator=(long long val){
    reset(KIND_INTEGER);
    u.i = val;
    return *this;
  }
  Value &Value::operator=(unsigned long long val){
    reset(KIND_INTEGER);
    u.i = (int64_t)val; // kept by bit pattern
    return *this;
  }
  Value &Value::operator=(double val){
    reset(KIND_DOUBLE);
    u.d = val;
    return *this;
  }
  Value &Value::operator=(const std::string &val){
    if (isText(myKind)){
      // A string has no children, so val is its own text or lies elsewhere.
      *u.s = val;
      myKind = KIND_STRING;
      return *this;
    }
    std::string copy(val); // val may live inside this value
    reset(KIND_STRING);
    u.s->swap(copy);
    return *this;
  }
  Value &Value::operator=(const char *val){return *this = std::string(val ? val : "");}

  // ---- kind tests ----

  bool Value::isNull() const{return myKind == KIND_NULL || myKind == KIND_EMPTY;}
  bool Value::isBool() const{return myKind == KIND_BOOL;}
  bool Value::isInt() const{return myKind == KIND_INTEGER;}
  bool Value::isDouble() const{return myKind == KIND_DOUBLE;}
  bool Value::isString() const{return isText(myKind);}
  bool Value::isArray() const{return myKind == KIND_ARRAY;}
  bool Value::isObject() const{return myKind == KIND_OBJECT;}
  bool Value::isEmpty() const{return myKind == KIND_EMPTY;}

  uint64_t Value::size() const{
    return (elems() ? elems()->size() : 0) + (members() ? members()->size() : 0);
  }

  const Value *Value::find(const char *key, size_t len) const{
    const Slots<Member> *s = members();
    if (!s){return nullptr;}
    size_t i = lowerBound(s, key, len);
    if (i == s->size() || compareKey((*s)[i]->key, key, len)){return nullptr;}
    return &(*s)[i]->val;
  }

  bool Value::isMember(const std::string &key) const{return find(key.data(), key.size());}

  // ---- conversions ----

  int64_t Value::asInt() const{
    switch (myKind){
    case KIND_INTEGER: return u.i;
    case KIND_DOUBLE:
      // Truncation toward zero; NaN and out-of-range doubles would be undefined.
      if (std::isnan(u.d)){return 0;}
      if (u.d >= 9223372036854775807.0){return INT64_MAX;}
      if (u.d <= -9223372036854775808.0){return INT64_MIN;}
      return (int64_t)u.d;
    case KIND_STRING:
    case KIND_BYTESTRING: return strtoll(str().c_str(), nullptr, 10);
    default: return 0;
    }
  }

  double Value::asDouble() const{
    switch (myKind){
    case KIND_INTEGER: return (double)u.i;
    case KIND_DOUBLE: return u.d;
    case KIND_STRING:
    case KIND_BYTESTRING: return strtod(str().c_str(), nullptr);
    default: return 0.0;
    }
  }

  bool Value::asBool() const{
    switch (myKind){
    case KIND_BOOL:
    case KIND_INTEGER: return u.i != 0;
    case KIND_DOUBLE: return u.d != 0.0;
    case KIND_STRING:
    case KIND_BYTESTRING: return !str().empty();
    case KIND_ARRAY:
    case KIND_OBJECT: return size() > 0;
    default: return false;
    }
  }

  std::string Value::asString() const{
    switch (myKind){
    case KIND_STRING:
    case KIND_BYTESTRING: return str();
    case KIND_NULL:
    case KIND_EMPTY: return std::string();
    default: return toString();
    }
  }

  const std::string &Value::asStringRef() const{return isString() ? str() : emptyString();}
  const char *Value::c_str() const{return isString() ? str().c_str() : "";}
  Value::operator long long() const{return asInt();}
  Value::operator double() const{return asDouble();}
  Value::operator bool() const{return asBool();}
  Value::operator std::string() const{return asString();}

  // ---- member and element access ----

  // An object's packed frame lives with its member block (made empty for an
  // object without members); only objects are netpacked.
  std::string &Value::frameCache(){
    if (!u.obj){u.obj = makeSlots<Member>(0, 0);}
    if (!u.obj->frame){u.obj->frame = new std::string();}
    return *u.obj->frame;
  }

  Value &Value::member(const std::string &key){
    Slots<Member> *&s = u.obj;
    size_t i = s ? lowerBound(s, key.data(), key.size()) : 0;
    if (s && i < s->size() && (*s)[i]->key == key){return (*s)[i]->val;}
    Member *m = newMember();
    m->key = key;
    insertSlot(s, i, m);
    return m->val;
  }

  Value &Value::operator[](const std::string &key){
    if (myKind != KIND_OBJECT){
      std::string k(key); // key may live inside this value
      reset(KIND_OBJECT);
      return member(k);
    }
    return member(key);
  }

  Value &Value::operator[](const char *key){return (*this)[std::string(key ? key : "")];}

  Value &Value::operator[](uint32_t index){
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    while (!u.arr || index >= u.arr->size()){pushBackSlot(u.arr, newValue());}
    return *(*u.arr)[index];
  }

  const Value &Value::operator[](const std::string &key) const{
    const Value *v = find(key.data(), key.size());
    return v ? *v : sharedEmpty();
  }

  const Value &Value::operator[](const char *key) const{
    if (!key){key = "";}
    const Value *v = find(key, strlen(key));
    return v ? *v : sharedEmpty();
  }

  const Value &Value::operator[](uint32_t index) const{
    if (!elems() || index >= elems()->size()){return sharedEmpty();}
    return *(*elems())[index];
  }

  const Value &Value::firstElem() const{
    if (members() && members()->size()){return members()->front()->val;}
    if (elems() && elems()->size()){return *elems()->front();}
    return sharedEmpty();
  }

  const Value &Value::lastElem() const{
    if (members() && members()->size()){return members()->back()->val;}
    if (elems() && elems()->size()){return *elems()->back();}
    return sharedEmpty();
  }

  Value &Value::firstElem(){
    if (size()){return const_cast<Value &>(static_cast<const Value *>(this)->firstElem());}
    return sharedNull();
  }

  Value &Value::lastElem(){
    if (size()){return const_cast<Value &>(static_cast<const Value *>(this)->lastElem());}
    return sharedNull();
  }

  // ---- modification ----

  void Value::pushBack(const Value &val){
    Value *c = newValue();
    c->copyFrom(val, nullptr); // copied before a reset could free val
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    pushBackSlot(u.arr, c);
  }

  Value &Value::pushBackEmpty(){
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    Value *c = newValue();
    pushBackSlot(u.arr, c);
    return *c;
  }

  void Value::pushFront(const Value &val){
    Value *c = newValue();
    c->copyFrom(val, nullptr);
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    pushFrontSlot(u.arr, c);
  }

  Value &Value::pushFrontEmpty(){
    if (myKind != KIND_ARRAY){reset(KIND_ARRAY);}
    Value *c = newValue();
    pushFrontSlot(u.arr, c);
    return *c;
  }

  void Value::keepLast(uint32_t n){
    if (elems() && elems()->size() > n){eraseSlots(elems(), 0, elems()->size() - n);}
    if (members() && members()->size() > n){eraseSlots(members(), 0, members()->size() - n);}
  }

  void Value::keepFirst(uint32_t n){
    if (elems() && elems()->size() > n){eraseSlots(elems(), n, elems()->size() - n);}
    if (members() && members()->size() > n){eraseSlots(members(), n, members()->size() - n);}
  }

  size_t Value::eraseMember(const std::string &key){
    Slots<Member> *s = members();
    if (!s){return 0;}
    size_t i = lowerBound(s, key.data(), key.size());
    if (i == s->size() || (*s)[i]->key != key){return 0;}
    eraseSlots(s, i, 1);
    return 1;
  }

  void Value::removeNullMembers(){
    if (myKind == KIND_ARRAY){
      // An array has no keys: asking each element for one only logs.
      for (ConstIter it(*this); it; ++it){it.key();}
      return;
    }
    Slots<Member> *s = members();
    if (!s){return;}
    Member **w = s->begin();
    for (Member **r = s->begin(); r != s->end(); ++r){
      if (!(*r)->key.empty() && (*r)->val.isNull()){
        deleteMember(*r);
      }else{
        *w++ = *r;
      }
    }
    s->tail = w - s->at();
    if (s->head == s->tail){s->head = s->tail = 0;}
  }

  // Members the parser appended in text order: sorted by key (stable), and
  // of a repeated key only the last kept, as parsing into this[key] gives.
  void Value::sortMembers(){
    Slots<Member> *s = members();
    if (!s || s->size() < 2){return;}
    Member **b = s->begin(), **e = s->end();
    Member **r = b + 1;
    auto less = [](const Member *x, const Member *y){return keyLess(x->key, y->key);};
    while (r != e && less(r[-1], *r)){++r;}
    if (r == e){return;}
    if (e - b <= 32){
      // Insertion sort on the keys' first eight bytes, read once: the order
      // of those (zero-padded, most significant first) is the byte-wise
      // order wherever they differ.
      struct Keyed{
        uint64_t prefix;
        Member *m;
      } k[32];
      size_t n = e - b;
      for (size_t i = 0; i < n; ++i){
        k[i] = {keyPrefix(b[i]->key), b[i]};
      }
      auto before = [](const Keyed &x, const Keyed &y){
        return x.prefix != y.prefix ? x.prefix < y.prefix : x.m->key < y.m->key;
      };
      for (size_t i = 1; i < n; ++i){
        Keyed x = k[i];
        size_t j = i;
        while (j && before(x, k[j - 1])){
          k[j] = k[j - 1];
          --j;
        }
        k[j] = x;
      }
      for (size_t i = 0; i < n; ++i){b[i] = k[i].m;}
    }else{
      // Ordered by key, then text position: stable without the temporary
      // buffer of std::stable_sort.
      std::vector<std::pair<Member *, size_t>> order((size_t)(e - b));
      for (size_t i = 0; i < order.size(); ++i){order[i] = {b[i], i};}
      std::sort(order.begin(), order.end(), [](const std::pair<Member *, size_t> &x, const std::pair<Member *, size_t> &y){
        int c = compareKey(x.first->key, y.first->key.data(), y.first->key.size());
        return c ? c < 0 : x.second < y.second;
      });
      for (size_t i = 0; i < order.size(); ++i){b[i] = order[i].first;}
    }
    Member **w = b;
    for (r = b; r != e; ++r){
      if (r + 1 != e && (*r)->key == r[1]->key){
        deleteMember(*r);
      }else{
        *w++ = *r;
      }
    }
    s->tail = w - s->at();
  }

  void Value::markBinaryString(){
    if (myKind == KIND_STRING){myKind = KIND_BYTESTRING;}
  }

  std::string &Value::appendString(const std::string &text){
    if (!isString()){
      std::string s = asString();
      s += text;
      reset(KIND_STRING);
      str().swap(s);
      return str();
    }
    str() += text;
    return str();
  }

  void Value::assignExcept(const Value &other, const std::set<std::string> &keys){
    Value tmp;
    tmp.copyFrom(other, &keys);
    swapWith(tmp);
  }

  Value &Value::extend(const Value &other, const std::set<std::string> &skipKeys,
                       const std::set<std::string> &onlyKeys){
    // other may be this value or live inside it: then merge from a copy.
    if (&other == this || size()){
      merge(Value(other), skipKeys, onlyKeys);
    }else{
      merge(other, skipKeys, onlyKeys);
    }
    return *this;
  }

  void Value::merge(const Value &other, const std::set<std::string> &skipKeys,
                    const std::set<std::string> &onlyKeys){
    if (isNull()){reset(KIND_OBJECT);}
    if (myKind != KIND_OBJECT || other.myKind != KIND_OBJECT || !other.members()){return;}
    static const std::set<std::string> none;
    if (onlyKeys.empty()){
      for (const Member *m : *other.members()){
        if (skipKeys.count(m->key)){continue;}
        bool had = isMember(m->key);
        Value &mine = member(m->key);
        if (had && m->val.myKind == KIND_OBJECT){
          mine.merge(m->val, skipKeys, none);
        }else{
          mine = m->val;
        }
      }
      return;
    }
    for (const std::string &key : onlyKeys){
      const Value *theirs = other.find(key.data(), key.size());
      if (!theirs || skipKeys.count(key)){continue;}
      if (isMember(key) && theirs->myKind == KIND_OBJECT){
        member(key).merge(*theirs, skipKeys, none);
      }else{
        member(key) = *theirs;
      }
    }
  }

  // ---- comparison ----

  bool Value::operator==(const Value &rhs) const{
    if (myKind != rhs.myKind){return false;}
    switch (myKind){
    case KIND_BOOL:
    case KIND_INTEGER: return u.i == rhs.u.i;
    case KIND_DOUBLE: return u.d == rhs.u.d;
    case KIND_STRING:
    case KIND_BYTESTRING: return str() == rhs.str();
    case KIND_ARRAY:
      if (size() != rhs.size()){return false;}
      for (size_t i = 0; i < size(); ++i){
        if (!(*(*elems())[i] == *(*rhs.elems())[i])){return false;}
      }
      return true;
    case KIND_OBJECT:
      // Keys are unique and sorted on both sides: equal counts and the same
      // key at each position is the same as every key found in the other.
      if (size() != rhs.size()){return false;}
      for (size_t i = 0; i < size(); ++i){
        const Member *a = (*members())[i], *b = (*rhs.members())[i];
        if (a->key != b->key || !(a->val == b->val)){return false;}
      }
      return true;
    default: return true;
    }
  }

  bool Value::operator!=(const Value &rhs) const{return !(*this == rhs);}

  bool Value::compareKeys(const Value &other, const std::set<std::string> &keys, bool only) const{
    if (myKind == KIND_OBJECT){
      if (members()){
        for (const Member *m : *members()){
          if (keys.count(m->key) != (only ? 1u : 0u)){continue;}
          const Value *o = other.find(m->key.data(), m->key.size());
          if (!o){return false;}
          if (!m->val.compareKeys(*o, keys, only)){return false;}
        }
      }
      if (other.members()){
        for (const Member *m : *other.members()){
          bool listed = keys.count(m->key);
          if ((only ? !listed : listed) || isMember(m->key)){continue;}
          return false;
        }
      }
      return true;
    }
    if (myKind == KIND_ARRAY){
      if (size() != other.size()){return false;}
      for (uint32_t i = 0; i < size(); ++i){
        if (!(*this)[i].compareKeys(other[i], keys, only)){return false;}
      }
      return true;
    }
    return *this == other;
  }

  bool Value::compareExcept(const Value &other, const std::set<std::string> &keys) const{
    return compareKeys(other, keys, false);
  }

  bool Value::compareOnly(const Value &other, const std::set<std::string> &keys) const{
    return compareKeys(other, keys, true);
  }

  std::ostream &operator<<(std::ostream &os, const Value &val){
    if (val.isNull()){return os << "null";}
    if (val.isString()){return os << val.asStringRef();}
    return os << val.toString();
  }

  // ---- iterators ----

  // The walk that Iter and ConstIter share (neither has a base class). The
  // position is an index checked against the container on every use, so a
  // stale iterator stops rather than follow a freed or wrong-kind pointer.
  struct IterOps{
    template <typename I, typename V> static void start(I &it, V &root){
      if (!root.size()){it.myKind = KIND_EMPTY;}
    }
    template <typename I> static bool valid(const I &it){
      if (it.myKind == KIND_ARRAY){return it.r->elems() && it.i < it.r->elems()->size();}
      if (it.myKind == KIND_OBJECT){return it.r->members() && it.i < it.r->members()->size();}
      return false;
    }
    template <typename V, typename I> static V &current(const I &it, V &invalid){
      if (valid(it)){return it.myKind == KIND_ARRAY ? *(*it.r->elems())[it.i] : (*it.r->members())[it.i]->val;}
      WARN_MSG("Dereferenced invalid JSON iterator");
      return invalid;
    }
    template <typename I> static void next(I &it){
      if (valid(it)){++it.i;}
    }
    template <typename I> static const std::string &key(const I &it){
      if (it.myKind == KIND_OBJECT && valid(it)){return (*it.r->members())[it.i]->key;}
      WARN_MSG("Got key from invalid JSON iterator");
      return emptyString();
    }
  };

  Iter::Iter(Value &root) : myKind(root.myKind), r(&root), i(0){IterOps::start(*this, root);}
  Iter::operator bool() const{return IterOps::valid(*this);}
  Value &Iter::operator*() const{
    static Value *invalid = new Value();
    return IterOps::current(*this, *invalid);
  }
  Value *Iter::operator->() const{return &**this;}
  Iter &Iter::operator++(){
    IterOps::next(*this);
    return *this;
  }
  const std::string &Iter::key() const{return IterOps::key(*this);}
  uint32_t Iter::num() const{return i;}

  void Iter::eraseCurrent(){
    if (!*this){return;}
    if (myKind == KIND_ARRAY){
      eraseSlots(r->elems(), i, 1);
    }else{
      eraseSlots(r->members(), i, 1);
    }
    i = 0;
  }

  ConstIter::ConstIter(const Value &root) : myKind(root.myKind), r(&root), i(0){IterOps::start(*this, root);}
  ConstIter::operator bool() const{return IterOps::valid(*this);}
  const Value &ConstIter::operator*() const{
    static const Value *invalid = new Value();
    return IterOps::current(*this, *invalid);
  }
  const Value *ConstIter::operator->() const{return &**this;}
  ConstIter &ConstIter::operator++(){
    IterOps::next(*this);
    return *this;
  }
  const std::string &ConstIter::key() const{return IterOps::key(*this);}
  uint32_t ConstIter::num() const{return i;}

  // ---- text form: printing ----

  static const char hexDigits[] = "0123456789ABCDEF";

  // The printers' output: a plain growing buffer, cheaper per append than a
  // std::string, and grown by realloc, which moves large blocks by remapping.
  // Each thread keeps its last buffer (up to PRINT_KEEP bytes), so repeated
  // prints write into memory that is already mapped.
  static const size_t PRINT_KEEP = 32 << 20;

  struct TextOut{
    char *b = nullptr;
    size_t n = 0, cap = 0;
    TextOut(){
      Pool *p = threadPool ? threadPool : newPool();
      std::swap(b, p->printBuf);
      std::swap(cap, p->printCap);
    }
    TextOut(const TextOut &) = delete;
    TextOut &operator=(const TextOut &) = delete;
    ~TextOut(){
      Pool *p = threadPool;
      if (p && !p->printBuf && cap <= PRINT_KEEP){
        p->printBuf = b;
        p->printCap = cap;
      }else{
        free(b);
      }
    }
    char *room(size_t k){
      if (n + k > cap){grow(n + k);}
      return b + n;
    }
    void grow(size_t need){
      size_t c = cap ? cap * 2 : 256;
      while (c < need){c *= 2;}
      char *nb = (char *)realloc(b, c);
      if (!nb){
        FAIL_MSG("Out of memory printing JSON text (%zu bytes)", c);
        abort();
      }
      b = nb;
      cap = c;
    }
    void operator+=(char c){
      *room(1) = c;
      ++n;
    }
    void append(const char *s, size_t k){
      copyBytes(room(k), s, k);
      n += k;
    }
    void append(const char *s){append(s, strlen(s));}
    void append(size_t k, char c){
      memset(room(k), c, k);
      n += k;
    }
    std::string str() const{return std::string(b ? b : "", n);}
    // Short copies (keys, numbers, words) without a library call: two
    // overlapping loads and stores inside both ranges.
    template <typename W> static inline void overlapCopy(char *d, const char *s, size_t k){
      W x, y;
      memcpy(&x, s, sizeof(W));
      memcpy(&y, s + k - sizeof(W), sizeof(W));
      memcpy(d, &x, sizeof(W));
      memcpy(d + k - sizeof(W), &y, sizeof(W));
    }
    static inline void copyBytes(char *d, const char *s, size_t k){
      if (k > 16){
        memcpy(d, s, k);
      }else if (k >= 8){
        overlapCopy<uint64_t>(d, s, k);
      }else if (k >= 4){
        overlapCopy<uint32_t>(d, s, k);
      }else{
        for (size_t i = 0; i < k; ++i){d[i] = s[i];}
      }
    }
  };

  // Bytes that the escaper copies as they are: printable ASCII except '"' and '\'.
  struct PlainTable{
    bool plain[256];
    PlainTable(){
      for (int c = 0; c < 256; ++c){plain[c] = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';}
    }
  };
  static const PlainTable plainBytes;

  // True when none of the eight bytes needs an escape: no byte below 0x20,
  // no '"', no '\\', nothing from 0x7F up.
  static inline bool plainWord(uint64_t x){
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t low = (x - ones * 0x20) & ~x;
    uint64_t q = x ^ (ones * '"');
    uint64_t b = x ^ (ones * '\\');
    uint64_t d = x ^ (ones * 0x7F);
    q = (q - ones) & ~q;
    b = (b - ones) & ~b;
    d = (d - ones) & ~d;
    return !((low | q | b | d | x) & highs);
  }

  static inline char *putU16(char *o, uint32_t u){
    o[0] = '\\';
    o[1] = 'u';
    o[2] = hexDigits[(u >> 12) & 0xF];
    o[3] = hexDigits[(u >> 8) & 0xF];
    o[4] = hexDigits[(u >> 4) & 0xF];
    o[5] = hexDigits[u & 0xF];
    return o + 6;
  }

  // Length of the complete UTF-8 sequence starting at s[0] (2 to 4), or 0.
  static size_t utf8Sequence(const unsigned char *s, size_t left, uint32_t &cp){
    size_t n;
    if ((s[0] & 0xE0) == 0xC0){
      n = 2;
      cp = s[0] & 0x1F;
    }else if ((s[0] & 0xF0) == 0xE0){
      n = 3;
      cp = s[0] & 0x0F;
    }else if ((s[0] & 0xF8) == 0xF0){
      n = 4;
      cp = s[0] & 0x07;
    }else{
      return 0;
    }
    if (left < n){return 0;}
    for (size_t i = 1; i < n; ++i){
      if ((s[i] & 0xC0) != 0x80){return 0;}
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    return n;
  }

  // Writes the escape of the byte or UTF-8 sequence at s[i] (at most 12
  // bytes for at most 4 taken) and advances i.
  static char *escapeOne(char *o, const unsigned char *s, size_t &i, size_t len, bool byteEscaped){
    unsigned char c = s[i];
    const char *two = nullptr;
    switch (c){
    case '"': two = "\\\""; break;
    case '\\': two = "\\\\"; break;
    case 0x08: two = "\\b"; break;
    case 0x09: two = "\\t"; break;
    case 0x0A: two = "\\n"; break;
    case 0x0C: two = "\\f"; break;
    case 0x0D: two = "\\r"; break;
    default: break;
    }
    if (two){
      o[0] = two[0];
      o[1] = two[1];
      ++i;
      return o + 2;
    }
    uint32_t cp = 0;
    size_t n = byteEscaped ? 0 : utf8Sequence(s + i, len - i, cp);
    if (!n){
      ++i;
      return putU16(o, c);
    }
    i += n;
    if (cp > 0xFFFF){
      o = putU16(o, 0xD800 + ((cp - 0x10000) >> 10));
      return putU16(o, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    return putU16(o, cp);
  }

  // Written straight into the output, a piece of the input at a time with
  // room for its worst case (six bytes out per byte in), plain runs eight
  // bytes at a time.
  static void escapeInto(TextOut &out, const std::string &val, bool byteEscaped){
    const unsigned char *s = (const unsigned char *)val.data();
    size_t len = val.size();
    size_t i = 0;
    char *o = out.room(2);
    *o = '"';
    ++out.n;
    while (i < len){
      size_t stop = len - i > 4096 ? i + 4096 : len;
      // A sequence starting before stop takes at most 3 bytes beyond it.
      char *start = out.room((stop - i + 3) * 6 + 1);
      o = start;
      while (i < stop){
        while (stop - i >= 8){
          uint64_t x;
          memcpy(&x, s + i, 8);
          if (!plainWord(x)){break;}
          memcpy(o, &x, 8);
          o += 8;
          i += 8;
        }
        while (i < stop && plainBytes.plain[s[i]]){*o++ = (char)s[i++];}
        if (i < stop){o = escapeOne(o, s, i, len, byteEscaped);}
      }
      out.n += o - start;
    }
    *out.room(1) = '"';
    ++out.n;
  }

  std::string escapeString(const std::string &val, bool byteEscaped){
    TextOut out;
    escapeInto(out, val, byteEscaped);
    return out.str();
  }

  static void appendUtf8(std::string &out, uint32_t cp){
    char b[4];
    if (cp < 0x80){
      out += (char)cp;
      return;
    }
    if (cp < 0x800){
      b[0] = (char)(0xC0 | (cp >> 6));
      b[1] = (char)(0x80 | (cp & 0x3F));
      out.append(b, 2);
      return;
    }
    if (cp < 0x10000){
      b[0] = (char)(0xE0 | (cp >> 12));
      b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
      b[2] = (char)(0x80 | (cp & 0x3F));
      out.append(b, 3);
      return;
    }
    b[0] = (char)(0xF0 | (cp >> 18));
    b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    b[3] = (char)(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }

  std::string encodeUtf8(uint32_t codepoint){
    std::string out;
    appendUtf8(out, codepoint);
    return out;
  }

  static void appendInt(TextOut &out, int64_t v){
    char *b = out.room(20);
    out.n += std::to_chars(b, b + 20, v).ptr - b;
  }

  static const char digitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                   "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                   "8081828384858687888990919293949596979899";

  // Writes the 16 decimal digits of q (10^15 <= q < 10^16) to d.
  static void sixteenDigits(char *d, uint64_t q){
    for (int i = 14; i >= 0; i -= 2){
      memcpy(d + i, digitPairs + 2 * (q % 100), 2);
      q /= 100;
    }
  }

  // %.16g of a double from 1e-7 up to 2^53, where the value times 10^s
  // (s = 15 - decimal exponent, at most 22) is exact in 128 bits, so the
  // 16 digits come from one multiply and shift, rounded half to even like
  // printf. Returns the text length, or 0 when v is outside that range.
  static size_t shortDouble(char *b, double v){
    static const uint64_t pow10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
                                     100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL,
                                     1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
                                     1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
                                     1000000000000000000ULL, 10000000000000000000ULL};
    uint64_t bits;
    memcpy(&bits, &v, 8);
    int biased = (int)((bits >> 52) & 0x7FF);
    // Zero, subnormals, inf and nan, and anything from 2^53 up go the long way.
    if (biased == 0 || biased > 1075){return 0;}
    uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    int shift = 1075 - biased; // v = m / 2^shift
    int e10 = ((biased - 1023) * 78913) >> 18; // floor(log10(2^binary exponent)), the value's exponent or one less
    if (e10 < -7){return 0;}
    unsigned __int128 one = 1;
    unsigned __int128 mask = (one << shift) - 1;
    uint64_t q = 0;
    for (int tries = 0; tries < 2; ++tries, ++e10){
      int s = 15 - e10;
      unsigned __int128 scale = s > 19 ? (unsigned __int128)pow10[19] * pow10[s - 19] : pow10[s];
      unsigned __int128 x = m * scale;
      unsigned __int128 t = x >> shift;
      if (t >= pow10[16]){continue;}
      q = (uint64_t)t;
      if (shift){
        unsigned __int128 rem = x & mask, half = one << (shift - 1);
        if (rem > half || (rem == half && (q & 1))){++q;}
      }
      break;
    }
    // Rounding up to 10^16 cannot happen below 2^53, whose exponent is 15.
    if (q < pow10[15] || q >= pow10[16]){return 0;}
    char d[16];
    sixteenDigits(d, q);
    int last = 15;
    while (last > 0 && d[last] == '0'){--last;}
    char *p = b;
    if (bits >> 63){*p++ = '-';}
    if (e10 < -4){
      *p++ = d[0];
      if (last > 0){
        *p++ = '.';
        memcpy(p, d + 1, last);
        p += last;
      }
      memcpy(p, "e-0", 3);
      p[3] = (char)('0' - e10);
      return p + 4 - b;
    }
    if (e10 < 0){
      memcpy(p, "0.0000", 1 - e10);
      p += 1 - e10;
      memcpy(p, d, last + 1);
      return p + last + 1 - b;
    }
    memcpy(p, d, e10 + 1);
    p += e10 + 1;
    if (last > e10){
      *p++ = '.';
      memcpy(p, d + e10 + 1, last - e10);
      p += last - e10;
    }
    return p - b;
  }

  // %.10f of a double below 2^63 in magnitude. Its integer part is m >> shift;
  // the fraction times 10^10 is exact in 128 bits and rounded half to even
  // like printf. Returns the text length, or 0 for inf, nan and larger values.
  static size_t fixedTen(char *b, double v){
    const uint64_t TEN10 = 10000000000ULL;
    uint64_t bits;
    memcpy(&bits, &v, 8);
    int biased = (int)((bits >> 52) & 0x7FF);
    if (biased == 0x7FF || biased >= 1023 + 63){return 0;}
    uint64_t m = bits & ((1ULL << 52) - 1);
    if (biased){
      m |= 1ULL << 52;
    }else{
      biased = 1; // subnormal: m / 2^1074
    }
    int shift = 1075 - biased;
    uint64_t ip = 0, fp = 0;
    if (shift <= 0){
      ip = m << -shift;
    }else if (shift <= 120){
      // Beyond 120 the value is below 2^-67, which rounds to a zero fraction.
      unsigned __int128 one = 1;
      unsigned __int128 mask = (one << shift) - 1;
      ip = shift < 64 ? m >> shift : 0;
      unsigned __int128 x = (unsigned __int128)(m & (uint64_t)(shift < 64 ? (uint64_t)mask : ~0ULL)) * TEN10;
      fp = (uint64_t)(x >> shift);
      unsigned __int128 rem = x & mask, half = one << (shift - 1);
      if (rem > half || (rem == half && (fp & 1))){++fp;}
      if (fp == TEN10){
        ++ip;
        fp = 0;
      }
    }
    char *p = b;
    if (bits >> 63){*p++ = '-';}
    p = std::to_chars(p, p + 20, ip).ptr;
    *p++ = '.';
    for (int i = 8; i >= 0; i -= 2){
      memcpy(p + i, digitPairs + 2 * (fp % 100), 2);
      fp /= 100;
    }
    return p + 10 - b;
  }

  // The %.16g form: 16 significant digits, shortest of plain and exponent notation.
  static void appendDouble(TextOut &out, double v){
    char *b = out.room(40);
    size_t n = shortDouble(b, v);
    if (!n){n = std::to_chars(b, b + 40, v, std::chars_format::general, 16).ptr - b;}
    out.n += n;
  }

  void Value::toString(std::string &out) const{
    TextOut t;
    printCompact(t);
    out.append(t.b ? t.b : "", t.n);
  }

  std::string Value::toString() const{
    TextOut t;
    printCompact(t);
    return t.str();
  }

  void Value::printCompact(TextOut &out) const{
    switch (myKind){
    case KIND_NULL: out.append("null", 4); return;
    case KIND_BOOL:
      if (u.i){
        out.append("true", 4);
      }else{
        out.append("false", 5);
      }
      return;
    case KIND_INTEGER: appendInt(out, u.i); return;
    case KIND_DOUBLE: appendDouble(out, u.d); return;
    case KIND_STRING: escapeInto(out, str(), false); return;
    case KIND_BYTESTRING: escapeInto(out, str(), true); return;
    case KIND_ARRAY:
      out += '[';
      if (elems()){
        for (Value *const *it = elems()->begin(); it != elems()->end(); ++it){
          if (it != elems()->begin()){out += ',';}
          if ((*it)->myKind == KIND_EMPTY){
            out.append("null", 4);
          }else{
            (*it)->printCompact(out);
          }
        }
      }
      out += ']';
      return;
    case KIND_OBJECT:
      out += '{';
      if (members()){
        for (Member *const *it = members()->begin(); it != members()->end(); ++it){
          if (it != members()->begin()){out += ',';}
          escapeInto(out, (*it)->key, false);
          out += ':';
          if ((*it)->val.myKind == KIND_EMPTY){
            out.append("null", 4);
          }else{
            (*it)->val.printCompact(out);
          }
        }
      }
      out += '}';
      return;
    default: return;
    }
  }

  std::string Value::toPrettyString(uint32_t indent) const{
    TextOut out;
    printPretty(out, indent);
    return out.str();
  }

  void Value::printPretty(TextOut &out, uint32_t indent) const{
    switch (myKind){
    case KIND_DOUBLE:{
      char *f = out.room(40);
      size_t k = fixedTen(f, u.d);
      if (k){
        out.n += k;
        return;
      }
      char b[400]; // fixed notation of the largest double is 309 digits
      int n = snprintf(b, sizeof(b), "%.10f", u.d);
      if (n > 0){out.append(b, (size_t)n < sizeof(b) ? (size_t)n : sizeof(b) - 1);}
      return;
    }
    case KIND_STRING:
    case KIND_BYTESTRING:{
      bool binary = str().size() > 1024;
      for (size_t i = 0; !binary && i < str().size() && i < 201; ++i){
        unsigned char c = str()[i];
        binary = c < 0x20 || c > 0x7E;
      }
      if (binary){
        out += '"';
        appendInt(out, (int64_t)str().size());
        out.append(" bytes of data\"");
      }else{
        escapeInto(out, str(), myKind == KIND_BYTESTRING);
      }
      return;
    }
    case KIND_ARRAY:
      if (!size()){
        out.append("[]");
        return;
      }
      out.append("[\n");
      out.append(indent + 2, ' ');
      for (size_t i = 0; i < elems()->size(); ++i){
        if (i){out.append(", ");}
        (*elems())[i]->printPretty(out, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    case KIND_OBJECT:
      if (!size()){
        out.append("{}");
        return;
      }
      if (size() <= 3 && isMember("len")){
        out += '{';
        bool first = true;
        for (const Member *m : *members()){
          if (!first){out.append(", ");}
          first = false;
          escapeInto(out, m->key, false);
          out += ':';
          m->val.printPretty(out, indent + 2);
        }
        out += '}';
        return;
      }
      out.append("{\n");
      {
        bool first = true;
        for (const Member *m : *members()){
          if (!first){out.append(",\n");}
          first = false;
          out.append(indent + 2, ' ');
          escapeInto(out, m->key, false);
          out += ':';
          m->val.printPretty(out, indent + 2);
        }
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    case KIND_EMPTY: return;
    default: printCompact(out); return;
    }
  }

  // ---- text form: parsing ----

  // Deeper nesting is treated as malformed text: an opening bracket or brace
  // beyond this depth is skipped like any unknown byte, which keeps the
  // recursion (and the stack) bounded on hostile input.
  static const uint32_t MAX_DEPTH = 1000;

  static inline uint32_t hexValue(char c){
    if (c >= '0' && c <= '9'){return c - '0';}
    if (c >= 'a' && c <= 'f'){return c - 'a' + 10;}
    if (c >= 'A' && c <= 'F'){return c - 'A' + 10;}
    return 0;
  }

  static inline bool isNumberChar(char c){
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  static inline bool isBlank(char c){return c == ' ' || c == '\t' || c == '\n' || c == '\r';}

  // Builds a string from plain bytes and decoded escapes, holding back a high
  // surrogate until it is known whether a low one follows.
  struct StringBuilder{
    std::string &out;
    uint32_t held;
    StringBuilder(std::string &o) : out(o), held(0){out.clear();}
    ~StringBuilder(){flush();}
    void flush(){
      if (held){appendUtf8(out, held);}
      held = 0;
    }
    void plain(const char *s, size_t n){
      flush();
      out.append(s, n);
    }
    void byte(char c){
      flush();
      out += c;
    }
    void unicode(uint32_t u){
      if (held && u >= 0xDC00 && u <= 0xDFFF){
        appendUtf8(out, 0x10000 + (held - 0xD800) * 1024 + (u - 0xDC00));
        held = 0;
        return;
      }
      flush();
      if (u >= 0xD800 && u <= 0xDBFF){
        held = u;
      }else{
        appendUtf8(out, u);
      }
    }
    // The byte a backslash escape gives for every escape other than \u and \x.
    void simpleEscape(char e){
      switch (e){
      case 'b': byte(0x08); return;
      case 'f': byte(0x0C); return;
      case 'n': byte(0x0A); return;
      case 'r': byte(0x0D); return;
      case 't': byte(0x09); return;
      default: byte(e); return;
      }
    }
  };

  // The first quote or backslash from p on, or end; eight bytes at a time
  // while a word holds neither (the lowest flagged byte of a word is exact).
  static inline const char *stringRun(const char *p, const char *end, char quote){
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word scan takes the lowest byte first");
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t q = ones * (unsigned char)quote, b = ones * (unsigned char)'\\';
    while (end - p >= 8){
      uint64_t x;
      memcpy(&x, p, 8);
      uint64_t xq = x ^ q, xb = x ^ b;
      uint64_t hit = (((xq - ones) & ~xq) | ((xb - ones) & ~xb)) & highs;
      if (hit){return p + (__builtin_ctzll(hit) >> 3);}
      p += 8;
    }
    while (p < end && *p != quote && *p != '\\'){++p;}
    return p;
  }

  // Parser input over a byte buffer.
  struct BufferSource{
    const char *p;
    const char *end;
    bool more() const{return p < end;}
    char peek() const{return *p;}
    void skip(){++p;}
    void skipLiteral(){
      while (p < end && *p != ',' && *p != ']' && *p != '}'){++p;}
    }
    // Takes the run of number characters; true when only blanks lie between
    // it and a number end (',', ']', '}' or the end of the data).
    bool numberToken(const char *&tok, size_t &len){
      tok = p;
      while (p < end && isNumberChar(*p)){++p;}
      len = p - tok;
      const char *q = p;
      while (q < end && isBlank(*q)){++q;}
      return q == end || *q == ',' || *q == ']' || *q == '}';
    }
    // A well-formed number whose token ends where a number must end, read
    // in one pass: what strictNumber would give for the same token. False
    // (nothing taken) for everything else, which goes the long way.
    bool quickNumber(Value &v){
      const char *q = p;
      bool neg = q < end && *q == '-';
      if (neg){++q;}
      const char *d = q;
      uint64_t acc = 0;
      if (q < end && *q == '0'){
        ++q;
      }else{
        while (q < end && (unsigned char)(*q - '0') < 10){acc = acc * 10 + (*q++ - '0');}
      }
      if (q == d || q - d > 18){return false;}
      bool integral = true;
      if (q < end && *q == '.'){
        integral = false;
        const char *f = ++q;
        while (q < end && (unsigned char)(*q - '0') < 10){++q;}
        if (q == f){return false;}
      }
      if (q < end && (*q == 'e' || *q == 'E')){
        integral = false;
        ++q;
        if (q < end && (*q == '+' || *q == '-')){++q;}
        const char *f = q;
        while (q < end && (unsigned char)(*q - '0') < 10){++q;}
        if (q == f){return false;}
      }
      const char *t = q;
      if (t < end && isNumberChar(*t)){return false;}
      while (t < end && isBlank(*t)){++t;}
      if (t != end && *t != ',' && *t != ']' && *t != '}'){return false;}
      if (integral){
        v = neg ? (long long)(0 - acc) : (long long)acc;
      }else{
        double dv;
        auto r = std::from_chars(p, q, dv);
        if (r.ec != std::errc()){return false;}
        v = dv;
      }
      p = q;
      return true;
    }
    void readString(std::string &out){
      char quote = *p++;
      // Most strings hold no escape: one scan and one copy.
      const char *run = stringRun(p, end, quote);
      if (run < end && *run == quote){
        out.assign(p, run - p);
        p = run + 1;
        return;
      }
      StringBuilder sb(out);
      while (p < end){
        const char *start = p;
        p = stringRun(p, end, quote);
        if (p > start){sb.plain(start, p - start);}
        if (p >= end){return;}
        if (*p == quote){
          ++p;
          return;
        }
        if (++p >= end){return;}
        char e = *p++;
        if (e != 'u' && e != 'x'){
          sb.simpleEscape(e);
          continue;
        }
        // \u takes four characters and \x two; a quote among them ends the string.
        size_t need = e == 'u' ? 4 : 2;
        uint32_t v = 0;
        for (size_t i = 0; i < need; ++i){
          if (p + i >= end){
            p = end;
            return;
          }
          if (p[i] == quote){
            p += i + 1;
            return;
          }
          v = v * 16 + hexValue(p[i]);
        }
        p += need;
        if (e == 'u'){
          sb.unicode(v);
        }else{
          sb.byte((char)v);
        }
      }
    }
  };

  // Parser input over a stream: looks at the next character without taking
  // it, and stops when the stream is no longer good.
  struct StreamSource{
    std::istream &in;
    std::string tokBuf;
    StreamSource(std::istream &i) : in(i){}
    bool more(){return in.good() && in.peek() != std::char_traits<char>::eof();}
    char peek(){return (char)in.peek();}
    void skip(){in.get();}
    void skipLiteral(){
      while (more()){
        char c = peek();
        if (c == ',' || c == ']' || c == '}'){return;}
        skip();
      }
    }
    bool quickNumber(Value &){return false;}
    bool numberToken(const char *&tok, size_t &len){
      tokBuf.clear();
      while (more() && isNumberChar(peek())){tokBuf += (char)in.get();}
      tok = tokBuf.data();
      len = tokBuf.size();
      while (more() && isBlank(peek())){skip();} // skipped by the parser anyway
      if (!more()){return true;}
      char c = peek();
      return c == ',' || c == ']' || c == '}';
    }
    void readString(std::string &out){
      char quote = (char)in.get();
      StringBuilder sb(out);
      int c;
      while ((c = in.get()) != std::char_traits<char>::eof()){
        if (c == quote){return;}
        if (c != '\\'){
          sb.byte((char)c);
          continue;
        }
        int e = in.get();
        if (e == std::char_traits<char>::eof()){return;}
        if (e == 'u'){
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i){
            int h = in.get();
            if (h == std::char_traits<char>::eof()){return;}
            if (h == quote){return;}
            v = v * 16 + hexValue((char)h);
          }
          sb.unicode(v);
        }else if (e == 'x'){
          // The stream form takes the next two characters whatever they are.
          int h1 = in.get();
          int h2 = in.get();
          if (h2 == std::char_traits<char>::eof()){return;}
          sb.byte((char)(hexValue((char)h1) * 16 + hexValue((char)h2)));
        }else{
          sb.simpleEscape((char)e);
        }
      }
    }
  };

  // Reads a well-formed JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool strictNumber(const char *s, size_t n, Value &v){
    size_t i = 0;
    bool integral = true;
    if (i < n && s[i] == '-'){++i;}
    if (i >= n){return false;}
    if (s[i] == '0'){
      ++i;
    }else if (s[i] >= '1' && s[i] <= '9'){
      while (i < n && s[i] >= '0' && s[i] <= '9'){++i;}
    }else{
      return false;
    }
    if (i < n && s[i] == '.'){
      integral = false;
      size_t d = ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9'){++i;}
      if (i == d){return false;}
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')){
      integral = false;
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')){++i;}
      size_t d = i;
      while (i < n && s[i] >= '0' && s[i] <= '9'){++i;}
      if (i == d){return false;}
    }
    if (i != n){return false;}
    if (integral){
      int64_t iv;
      auto r = std::from_chars(s, s + n, iv);
      if (r.ec == std::errc()){
        v = (long long)iv;
        return true;
      }
      // Beyond 64 bits: the nearest double, as other JSON readers give.
    }
    double dv;
    auto r = std::from_chars(s, s + n, dv);
    if (r.ec == std::errc::result_out_of_range){
      // from_chars leaves dv untouched here; strtod gives the overflow or
      // underflow result (infinity, zero or a denormal).
      dv = strtod(std::string(s, n).c_str(), nullptr);
    }else if (r.ec != std::errc()){
      return false;
    }
    v = dv;
    return true;
  }

  template <typename Src> class Parser{
  public:
    Parser(Src &s) : src(s){}

    void parse(Value &v, uint32_t depth){
      size_t base = pending.size();
      parseValue(v, depth, base);
      settle(v, base);
      if (v.myKind == KIND_OBJECT){v.sortMembers();}
    }

  private:
    Src &src;
    // The children of the values being parsed, innermost value last: each
    // container gets one block of the right size when its value is done.
    // Object members are kept in text order until then and sorted at the
    // end (parse above), so a text of many members in any order costs no
    // more than n log n. Nothing reads a value while it is being parsed.
    std::vector<void *> pending;

    // Moves the pending children from base on into v's container.
    void settle(Value &v, size_t base){
      size_t n = pending.size() - base;
      if (!n){return;}
      if (v.myKind == KIND_ARRAY){
        appendSlots(v.u.arr, reinterpret_cast<Value **>(pending.data() + base), n);
      }else{
        appendSlots(v.u.obj, reinterpret_cast<Member **>(pending.data() + base), n);
      }
      pending.resize(base);
    }

    // Resets v to kind k, which frees its children, pending ones included.
    void become(Value &v, ValueKind k, size_t base){
      settle(v, base);
      v.reset(k);
    }

    void addPending(void *child){
      if (!pending.capacity()){pending.reserve(64);}
      pending.push_back(child);
    }

    Value &newElement(Value &v, size_t base){
      if (v.myKind != KIND_ARRAY){become(v, KIND_ARRAY, base);}
      Value *e = newValue();
      addPending(e);
      return *e;
    }

    void parseValue(Value &v, uint32_t depth, size_t base){
      if (v.myKind != KIND_EMPTY){v.reset(KIND_EMPTY);}
      bool inObject = false, inArray = false, negative = false;
      Lenient lenient;
      while (src.more()){
        char c = src.peek();
        switch (c){
        case ' ':
        case '\n':
        case '\r':
        case '\t': break;
        case '"':
        case '\'':
          if (inObject){
            Member *m = newMember();
            src.readString(m->key);
            if (v.myKind != KIND_OBJECT){become(v, KIND_OBJECT, base);}
            addPending(m);
            parse(m->val, depth + 1);
            continue;
          }
          become(v, KIND_STRING, base);
          src.readString(v.str());
          return;
        case ',':
          if (negative){lenient.negate(v);}
          if (!inObject && !inArray){return;}
          src.skip();
          if (inArray){parse(newElement(v, base), depth + 1);}
          continue;
        case '[':
          if (depth >= MAX_DEPTH){break;}
          inArray = true;
          if (v.myKind != KIND_ARRAY){become(v, KIND_ARRAY, base);}
          src.skip();
          {
            Value &e = newElement(v, base);
            parse(e, depth + 1);
            if (e.myKind == KIND_EMPTY){
              deleteValue(&e);
              pending.pop_back();
            }
          }
          continue;
        case ']':
          if (inArray){src.skip();}
          if (negative){lenient.negate(v);}
          return;
        case '{':
          if (depth >= MAX_DEPTH){break;}
          inObject = true;
          if (v.myKind != KIND_OBJECT){become(v, KIND_OBJECT, base);}
          src.skip();
          continue;
        case '}':
          if (inObject){src.skip();}
          if (negative){lenient.negate(v);}
          return;
        case 't':
        case 'T':
        case 'f':
        case 'F':
          become(v, KIND_BOOL, base);
          v.u.i = (c == 't' || c == 'T') ? 1 : 0;
          src.skipLiteral();
          return;
        case 'n':
        case 'N':
          become(v, KIND_NULL, base);
          src.skipLiteral();
          return;
        default:
          if (c == '-' || c == '.' || (c >= '0' && c <= '9')){
            settle(v, base); // a digit resets v to a number
            if (c != '.' && !negative && v.myKind != KIND_INTEGER && v.myKind != KIND_DOUBLE){
              if (src.quickNumber(v)){continue;}
              const char *tok;
              size_t len;
              bool ends = src.numberToken(tok, len);
              if (!ends || !strictNumber(tok, len, v)){
                for (size_t i = 0; i < len; ++i){lenient.add(v, tok[i], negative);}
              }
              continue;
            }
            lenient.add(v, c, negative);
          }
          break;
        }
        src.skip();
      }
      if (negative){lenient.negate(v);}
    }

    // Digit accumulation for number text that is not well-formed: the
    // integer part survives a decimal point (a second one restarts the
    // fraction from it), and too many digits wrap rather than overflow.
    struct Lenient{
      int64_t intPart = 0;
      double divisor = 1.0;
      void negate(Value &v){
        if (v.myKind == KIND_INTEGER){
          v.u.i = (int64_t)(0 - (uint64_t)v.u.i);
        }else if (v.myKind == KIND_DOUBLE){
          intPart = (int64_t)(0 - (uint64_t)intPart);
        }
      }
      void add(Value &v, char c, bool &negative){
        if (c == '-'){
          negative = true;
          return;
        }
        if (c == '.'){
          if (v.myKind != KIND_INTEGER && v.myKind != KIND_DOUBLE){v.reset(KIND_INTEGER);}
          if (v.myKind == KIND_INTEGER){intPart = v.u.i;}
          v.myKind = KIND_DOUBLE;
          v.u.d = negative ? -(double)intPart : (double)intPart;
          divisor = negative ? -1.0 : 1.0;
          return;
        }
        if (c < '0' || c > '9'){return;}
        if (v.myKind != KIND_INTEGER && v.myKind != KIND_DOUBLE){v.reset(KIND_INTEGER);}
        if (v.myKind == KIND_INTEGER){
          v.u.i = (int64_t)((uint64_t)v.u.i * 10 + (uint64_t)(c - '0'));
        }else{
          divisor *= 10;
          v.u.d += (c - '0') / divisor;
        }
      }
    };
  };

  uint64_t Value::readBuffer(const char *data, uint64_t len){
    Value tmp; // data may live inside this value
    if (!data){
      swapWith(tmp);
      return 0;
    }
    BufferSource src{data, data + len};
    Parser<BufferSource>(src).parse(tmp, 0);
    swapWith(tmp);
    return src.p - data;
  }

  uint64_t Value::readText(const std::string &text){return readBuffer(text.data(), text.size());}

  void Value::readStream(std::istream &in){
    Value tmp;
    StreamSource src(in);
    Parser<StreamSource>(src).parse(tmp, 0);
    swapWith(tmp);
  }

  Value parseText(const char *data, uint32_t len){
    Value r;
    r.readBuffer(data, len);
    return r;
  }

  Value parseText(const std::string &text){
    Value r;
    r.readText(text);
    return r;
  }

  Value readFile(const std::string &path){
    Value r;
    std::ifstream f(path, std::ios::binary);
    if (f){r.readStream(f);}
    return r;
  }
}// namespace JSON
