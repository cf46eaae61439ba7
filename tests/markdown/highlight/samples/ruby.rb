# frozen_string_literal: true

require 'json'

module Notes
  # A note with a title and tags.
  class Note
    attr_reader :title, :tags

    def initialize(title, tags: [])
      @title = title
      @tags = tags.map(&:to_sym)
      @@count ||= 0
      @@count += 1
    end

    def to_h = { title: @title, tags: @tags }

    def matches?(word)
      title =~ /#{Regexp.escape(word)}/i ? true : false
    end
  end
end

notes = %w[alpha beta].map { |t| Notes::Note.new(t, tags: ['x']) }
puts notes.select { |n| n.matches?("al") }.map(&:to_h).to_json
text = <<~HEREDOC
  Count: #{notes.size}
HEREDOC
$stdout.puts text unless notes.empty?
x = 1_000 + 0x1f + 3.14
