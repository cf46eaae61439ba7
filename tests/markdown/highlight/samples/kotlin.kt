package com.example.chat

import kotlinx.coroutines.flow.Flow
import kotlinx.coroutines.flow.flow

/** A message in a chat. */
data class Message(val role: String, val text: String, val tokens: Int = 0)

sealed interface Event {
    object Done : Event
    data class Piece(val text: String) : Event
}

class Chat(private val model: String) {
    private val history = mutableListOf<Message>()

    fun send(prompt: String): Flow<Event> = flow {
        history += Message("user", prompt)
        for (word in prompt.split(' ')) {
            emit(Event.Piece("$word "))
        }
        emit(Event.Done)
    }

    val size: Int
        get() = history.size

    override fun toString() = "Chat($model, ${history.size} messages)"
}

fun main() {
    val chat = Chat("gpt")
    val n = 0xFF + 1_000L + 2.5f.toInt()
    when {
        n > 10 -> println("big")
        else -> println('s')
    }
    val nullable: String? = null
    println(nullable?.length ?: -1)
}
