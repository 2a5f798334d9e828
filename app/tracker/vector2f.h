/*
 * A pair of floats with arithmetic that works on x and y separately, against another pair or one
 * number. The compound operators do the work and the free ones call them on a copy.
 */
#pragma once

#include <cmath>

// A point or a size in the tracker's picture; zones and include polygons are
// given in fractions (0 to 1) of the frame.
struct Vector2f {
    float x = 0.0f;
    float y = 0.0f;

    Vector2f() = default;
    Vector2f(float x, float y) : x(x), y(y) {}

    float length() const { return std::sqrt(x * x + y * y); }

    Vector2f& operator+=(const Vector2f& other) {
        x += other.x;
        y += other.y;
        return *this;
    }
    Vector2f& operator-=(const Vector2f& other) {
        x -= other.x;
        y -= other.y;
        return *this;
    }
    // Component by component, not a dot product: (2, 3) times (4, 5) gives (8, 15).
    Vector2f& operator*=(const Vector2f& other) {
        x *= other.x;
        y *= other.y;
        return *this;
    }
    // A zero component in the divisor gives infinity, or NaN for 0 / 0, with IEEE floats.
    Vector2f& operator/=(const Vector2f& other) {
        x /= other.x;
        y /= other.y;
        return *this;
    }
    Vector2f& operator+=(float s) {
        x += s;
        y += s;
        return *this;
    }
    Vector2f& operator-=(float s) {
        x -= s;
        y -= s;
        return *this;
    }
    Vector2f& operator*=(float s) {
        x *= s;
        y *= s;
        return *this;
    }
    Vector2f& operator/=(float s) {
        x /= s;
        y /= s;
        return *this;
    }

    // The left operand comes by value, so the change lands on a copy and the caller's vector stays
    // as it was.
    friend Vector2f operator+(Vector2f a, const Vector2f& b) { return a += b; }
    friend Vector2f operator-(Vector2f a, const Vector2f& b) { return a -= b; }
    friend Vector2f operator*(Vector2f a, const Vector2f& b) { return a *= b; }
    friend Vector2f operator/(Vector2f a, const Vector2f& b) { return a /= b; }
    friend Vector2f operator+(Vector2f a, float s) { return a += s; }
    friend Vector2f operator-(Vector2f a, float s) { return a -= s; }
    friend Vector2f operator*(Vector2f a, float s) { return a *= s; }
    friend Vector2f operator/(Vector2f a, float s) { return a /= s; }

    // Exact comparison without tolerance; a NaN makes a vector unequal even to itself.
    bool operator==(const Vector2f&) const = default;
};
