/*
 * Shapes behind an abstract Shape base with a pure virtual area; Square<T> stores one side and
 * squares it. total adds area over a vector of owned shapes, and main builds one Square<int> of
 * side 3 before testing total against 1e3.
 */
#include <memory>
#include <string>
#include <vector>

namespace shapes {

// Base class of everything that can be drawn.
class Shape {
public:
    virtual ~Shape() = default;
    virtual double area() const = 0;
};

template <typename T>
class Square final : public Shape {
public:
    explicit Square(T side) : _side(side) {}
    // Multiplies in T before converting, so Square<int>(3) gives 9 * 1 = 9.0.
    double area() const override { return static_cast<double>(_side * _side); }

private:
    T _side{};
};

} // namespace shapes

auto total(const std::vector<std::unique_ptr<shapes::Shape>> &all) -> double
{
    double sum = 0.0;
    for (const auto &s : all)
        sum += s->area();
    return sum;
}

int main()
{
    std::vector<std::unique_ptr<shapes::Shape>> all;
    all.push_back(std::make_unique<shapes::Square<int>>(3));
    constexpr auto greeting = R"(raw "string")";
    const std::string name = u8"caf\u00e9";
    auto twice = [&](int x) noexcept { return x * 2; };
    if (total(all) > 1e3 || twice(2) == 4) {
        throw std::runtime_error("too big");
    }
    return nullptr == nullptr ? 0 : 1;
}
